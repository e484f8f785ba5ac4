#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace lg = tovi::logging;
using lg::Level;

namespace {

struct Captured {
  std::mutex mutex;
  std::vector<std::string> chunks;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(chunks, {});
  }
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(678);
}

lg::Options options_for(const fs::path& folder, Captured& err) {
  lg::Options o;
  o.folder = folder;
  o.clock = fixed_time;
  o.stderr_sink = [&err](std::string_view s) {
    std::lock_guard lock(err.mutex);
    err.chunks.emplace_back(s);
  };
  return o;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  EXPECT_EQ(from, text.size()) << "text does not end with a line end";
  return lines;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

const fs::path log_name = "quenlix-desktop.log";

class Logger : public ::testing::Test {
 protected:
  void TearDown() override { lg::uninstall(); }
  tovi::test::TempDir dir{"tovi-logging"};
  Captured err;
};

}  // namespace

TEST_F(Logger, FilterPassesOnlyTheThreeTargetsAtInfoAndAbove) {
  const std::vector<std::string> targets = {
      std::string(lg::target::cloud_client), std::string(lg::target::cloud_model),
      std::string(lg::target::business_login), "vuvavoz", "vuvavoz::other", "quenlix_desktop",
      "quenlix_desktop_lib", "vuvavoz::cloud_client::sub", "vuvavoz::cloud_clientx",
      "VUVAVOZ::cloud_client", "", "webkit"};
  const std::vector<Level> levels = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};

  for (const auto& t : targets) EXPECT_FALSE(lg::enabled(t, Level::error)) << "before install: " << t;
  ASSERT_TRUE(lg::install(options_for(dir.path(), err)));

  const char* names[] = {"ERROR", "WARN", "INFO"};
  std::string expected;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool program = i < 3;
    for (const Level level : levels) {
      const bool passes = program && level <= Level::info;
      EXPECT_EQ(lg::enabled(targets[i], level), passes) << targets[i] << " level " << int(level);
      lg::log(targets[i], level, fmt::format("record {} {}", i, int(level)));
      if (passes) {
        expected += fmt::format("2024-01-02T03:04:05.678Z {:<5} record {} {}\n", names[int(level)], i, int(level));
      }
    }
  }
  EXPECT_EQ(joined(err.take()), expected);
  EXPECT_EQ(read_file(dir.path() / log_name), expected);

  lg::uninstall();
  EXPECT_FALSE(lg::enabled(lg::target::cloud_client, Level::error));
}

namespace {
struct Counted {
  int* formats;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

TEST_F(Logger, DroppedRecordsAreNeverFormatted) {
  int formats = 0;
  lg::info(lg::target::cloud_client, "before install {}", Counted{&formats});
  ASSERT_TRUE(lg::install(options_for(dir.path(), err)));
  lg::error("vuvavoz::other", "{}", Counted{&formats});
  lg::warn("quenlix_desktop", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  lg::warn(lg::target::business_login, "kept {}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(joined(err.take()), "2024-01-02T03:04:05.678Z WARN  kept 1\n");
}

TEST_F(Logger, LineIsRedactedMaskedAndIndentedInBothCopies) {
  ::setenv("HOME", "/home/alice/", 1);
  ASSERT_TRUE(lg::install(options_for(dir.path(), err)));
  lg::warn(lg::target::cloud_model, "token={} at {}\r\nsecond", "abc", "/home/alice/x");
  const std::string line = "2024-01-02T03:04:05.678Z WARN  token=[redacted] at ~/x\n    second\n";
  EXPECT_EQ(read_file(dir.path() / log_name), line);
  EXPECT_EQ(err.take(), std::vector<std::string>{line});
}

// Real standard error (fd 2 sent to a file) and the real file, many writers at once:
// every record stays whole, its continuation line right below it, in writer order, and
// both copies hold the same lines in the same order.
TEST_F(Logger, ConcurrentWritersNeverInterleave) {
  const fs::path err_path = dir.path() / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int capture = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  ::dup2(capture, STDERR_FILENO);
  ::close(capture);

  lg::Options o;
  o.folder = dir.path() / "logs";
  ASSERT_TRUE(lg::install(o));
  constexpr int threads = 8;
  constexpr int records = 400;
  const std::string payload(150, 'x');
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t, &payload] {
        for (int n = 0; n < records; ++n) lg::info(lg::target::cloud_model, "t{} n{} {}\nmore t{} n{}", t, n, payload, t, n);
      });
    }
  }
  lg::uninstall();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  const std::string file = read_file(dir.path() / "logs" / log_name);
  EXPECT_EQ(read_file(err_path), file);
  const auto lines = split_lines(file);
  ASSERT_EQ(lines.size(), std::size_t(threads * records * 2));
  const std::regex first(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  t(\d+) n(\d+) x{150})");
  std::vector<int> next(threads, 0);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, first)) << lines[i];
    const int t = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    ASSERT_EQ(n, next[t]++) << "thread " << t;
    ASSERT_EQ(lines[i + 1], fmt::format("    more t{} n{}", t, n));
  }
}

TEST_F(Logger, RotationKeepsFourOlderFilesWithinTheLimit) {
  auto o = options_for(dir.path(), err);
  o.max_file_size = 1000;
  ASSERT_TRUE(lg::install(o));
  // Each line is exactly 100 bytes: 25 of time, 6 of level, 68 of message, the line end.
  const auto record = [](int n) { return fmt::format("record {:04} {}", n, std::string(56, '.')); };
  for (int n = 0; n < 120; ++n) lg::info(lg::target::cloud_client, "{}", record(n));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quenlix-desktop.1.log", "quenlix-desktop.2.log",
                                             "quenlix-desktop.3.log", "quenlix-desktop.4.log",
                                             "quenlix-desktop.log"}));
  // Oldest to newest, the kept files hold records 70 to 119, ten whole lines each.
  std::string kept;
  for (const char* name : {"quenlix-desktop.4.log", "quenlix-desktop.3.log", "quenlix-desktop.2.log",
                           "quenlix-desktop.1.log", "quenlix-desktop.log"}) {
    const std::string content = read_file(dir.path() / name);
    EXPECT_EQ(content.size(), 1000u) << name;
    kept += content;
  }
  std::string expected;
  for (int n = 70; n < 120; ++n) expected += "2024-01-02T03:04:05.678Z INFO  " + record(n) + "\n";
  EXPECT_EQ(kept, expected);

  // A new run counts the size already in the file: its first line rotates.
  const std::string full = read_file(dir.path() / "quenlix-desktop.log");
  lg::uninstall();
  ASSERT_TRUE(lg::install(o));
  lg::info(lg::target::cloud_client, "{}", record(120));
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.log").size(), 100u);
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.1.log"), full);

  // A line longer than the limit is kept whole in a file of its own.
  const std::string big(1500, 'q');
  lg::info(lg::target::cloud_client, "{}", big);
  lg::info(lg::target::cloud_client, "{}", record(121));
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.1.log"), "2024-01-02T03:04:05.678Z INFO  " + big + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "quenlix-desktop.5.log"));
  for (const auto& chunk : err.take()) EXPECT_EQ(chunk.find("log file problem"), std::string::npos);
}

TEST_F(Logger, ZeroRotatedFilesStillKeepsOne) {
  auto o = options_for(dir.path(), err);
  o.max_file_size = 200;
  o.rotated_files = 0;
  ASSERT_TRUE(lg::install(o));
  for (int n = 0; n < 30; ++n) lg::info(lg::target::cloud_client, "record {}", n);
  EXPECT_TRUE(fs::exists(dir.path() / "quenlix-desktop.1.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "quenlix-desktop.2.log"));
}

// Folder or file that cannot be created: the logger still runs, on standard error only,
// and says why once.
TEST_F(Logger, UnusableLogLocationFallsBackToStandardError) {
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::create_directories(dir.path() / "dir-as-file" / log_name);
  fs::create_directories(dir.path() / "fifo");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / log_name).c_str(), 0600), 0);

  for (const fs::path& folder : {dir.path() / "plain-file" / "logs", dir.path() / "dir-as-file",
                                 dir.path() / "fifo", fs::path()}) {
    const auto installed = lg::install(options_for(folder, err));
    ASSERT_FALSE(installed) << folder;
    lg::error(lg::target::cloud_client, "still here");
    const auto chunks = err.take();
    ASSERT_EQ(chunks.size(), 2u) << folder;
    EXPECT_EQ(chunks[0], "2024-01-02T03:04:05.678Z WARN  log file unavailable, writing to standard error only: " +
                             installed.error().message + "\n");
    if (!folder.empty()) {
      EXPECT_NE(installed.error().message.find(folder.filename().string()), std::string::npos);
    }
    EXPECT_EQ(chunks[1], "2024-01-02T03:04:05.678Z ERROR still here\n");
  }
}

// Rotation that fails (the rotated name is taken by a directory) loses no line: they
// stay in the current file, the problem is reported once, and rotation resumes when
// the obstacle is gone.
TEST_F(Logger, FailedRotationLosesNothingAndRecovers) {
  auto o = options_for(dir.path(), err);
  o.max_file_size = 200;
  o.rotated_files = 1;
  fs::create_directories(dir.path() / "quenlix-desktop.1.log" / "occupied");
  ASSERT_TRUE(lg::install(o));
  std::string expected;
  for (int n = 0; n < 10; ++n) {
    lg::info(lg::target::cloud_client, "record {}", n);
    expected += fmt::format("2024-01-02T03:04:05.678Z INFO  record {}\n", n);
  }
  EXPECT_EQ(read_file(dir.path() / log_name), expected);
  const auto chunks = err.take();
  EXPECT_EQ(chunks.size(), 11u);  // the ten lines and one report
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                          [](const std::string& c) {
                            return c.rfind("2024-01-02T03:04:05.678Z WARN  log file problem: cannot rotate ", 0) == 0;
                          }),
            1);

  fs::remove_all(dir.path() / "quenlix-desktop.1.log");
  lg::info(lg::target::cloud_client, "after");
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.1.log"), expected);
  EXPECT_EQ(read_file(dir.path() / log_name), "2024-01-02T03:04:05.678Z INFO  after\n");
}

// Workers and helper programs must not inherit the log file.
TEST_F(Logger, LogFileIsCloseOnExec) {
  ASSERT_TRUE(lg::install(options_for(dir.path(), err)));
  const fs::path target = fs::canonical(dir.path()) / log_name;
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != target) continue;
    ++found;
    const int fd = std::stoi(entry.path().filename());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

// A new file that cannot be opened after the current one was moved aside (here: no file
// descriptors left): the lines stay in the current file, and while the failure lasts each
// line retries the rotation. The first attempt drops the oldest file as any rotation
// does; the retries must not shift the rotated files again and again until all of them,
// and the file being written, are gone.
TEST_F(Logger, RotationThatCannotOpenTheNewFileKeepsTheOlderFiles) {
  auto o = options_for(dir.path(), err);
  o.max_file_size = 200;
  o.rotated_files = 2;
  ASSERT_TRUE(lg::install(o));
  const auto line = [](int n) { return fmt::format("2024-01-02T03:04:05.678Z INFO  record {:03} {}\n", n, std::string(57, '.')); };
  for (int n = 0; n < 6; ++n) lg::info(lg::target::cloud_client, "record {:03} {}", n, std::string(57, '.'));
  ASSERT_EQ(read_file(dir.path() / "quenlix-desktop.2.log"), line(0) + line(1));
  ASSERT_EQ(read_file(dir.path() / "quenlix-desktop.1.log"), line(2) + line(3));
  ASSERT_EQ(read_file(dir.path() / log_name), line(4) + line(5));
  err.take();

  // Lower the descriptor limit to the lowest free descriptor: no new file opens.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int n = 6; n < 12; ++n) lg::info(lg::target::cloud_client, "record {:03} {}", n, std::string(57, '.'));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::string current;
  for (int n = 4; n < 12; ++n) current += line(n);
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.2.log"), line(2) + line(3));
  EXPECT_FALSE(fs::exists(dir.path() / "quenlix-desktop.1.log"));
  EXPECT_EQ(read_file(dir.path() / log_name), current);
  const auto chunks = err.take();
  EXPECT_EQ(chunks.size(), 7u);  // the six lines and one report
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                          [](const std::string& c) { return c.find("WARN  log file problem: ") != std::string::npos; }),
            1);

  // With descriptors back, the next line rotates as usual.
  lg::info(lg::target::cloud_client, "record {:03} {}", 12, std::string(57, '.'));
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.2.log"), line(2) + line(3));
  EXPECT_EQ(read_file(dir.path() / "quenlix-desktop.1.log"), current);
  EXPECT_EQ(read_file(dir.path() / log_name), line(12));
}

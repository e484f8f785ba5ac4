/*
 * Exercises write_file_atomically on a real folder that is new for each test: the bytes and mode
 * it leaves, what survives a failed write, and what a concurrent reader sees. The fixture's read
 * and entries helpers look at the result from outside, one file's bytes and the whole tree, so a
 * leftover temp file shows up as an extra name. The last test runs a reader thread against
 * repeated replacements of one file.
 */
#include "os/fs_atomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tovi::os {
namespace {

namespace fs = std::filesystem;

class FsAtomic : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Directory iteration has no fixed order, so the relative names are sorted before a test
  // compares the full list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(fs::relative(e.path(), dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir temp_{"fs-atomic"};
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(FsAtomic, CreatesParentsWritesExactBytesAndReplaces) {
  fs::path target = dir_ / "a" / "b" / "state.json";
  // The explicit length keeps the embedded zero: 5 + 1 + 6 + 1 = 13 bytes, where a plain literal
  // would stop after 5.
  std::string bytes("line\n\0binary\xff", 13);
  ASSERT_TRUE(write_file_atomically(target, bytes));
  EXPECT_EQ(read(target), bytes);
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read(target), "second");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read(target), "");
  // Nothing but the target is left in the folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "a/b", "a/b/state.json"}));
}

TEST_F(FsAtomic, GivesTheRequestedMode) {
  // With this umask a file asked for as 0666 would come out as 0644; 0600 loses no bit to it.
  mode_t old = umask(022);
  fs::path target = dir_ / "secret.dpapi";
  ASSERT_TRUE(write_file_atomically(target, "k", 0600));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(old);
}

TEST_F(FsAtomic, FailureLeavesTheTargetAndNoTempFile) {
  // The target is a non-empty folder: the rename must fail, after the temp file exists.
  fs::create_directories(dir_ / "taken" / "inner");
  auto result = write_file_atomically(dir_ / "taken", "x");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("taken"), std::string::npos) << result.error().message;
  EXPECT_EQ(entries(), (std::vector<std::string>{"taken", "taken/inner"}));

  // A parent that is a file: the folder cannot be made.
  { std::ofstream(dir_ / "file") << "keep"; }
  EXPECT_FALSE(write_file_atomically(dir_ / "file" / "child.json", "x"));
  EXPECT_EQ(read(dir_ / "file"), "keep");

  EXPECT_FALSE(write_file_atomically(dir_ / "", "x"));
}

TEST_F(FsAtomic, ReadersNeverSeeATornFile) {
  fs::path target = dir_ / "big.bin";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomically(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = read(target);
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  // The file starts as a and i = 0 writes b, so each of the 40 writes changes the content.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file_atomically(target, i % 2 ? a : b));
  stop = true;
  reader.join();
  // Without at least one completed read, a torn count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tovi::os

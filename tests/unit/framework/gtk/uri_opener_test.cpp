#include "framework/gtk/uri_opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace tovi::framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private desktop: a recorder registered as the https handler through mimeapps.list
// in fresh XDG folders, set before GIO reads any of them.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "empty");
    fs::path recorder = dir_ / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record_.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(dir_ / "data" / "applications" / "tovi-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(dir_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=tovi-recorder.desktop\n";
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_ / "empty").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_ / "empty").c_str(), 1);
  }

  // The recorder runs on its own: wait (bounded) for `lines` lines.
  std::string recorded(std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(record_);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  test::TempDir temp_{"opener"};
  const fs::path dir_ = temp_.path();
  const fs::path record_ = dir_ / "opened.txt";
};

TEST_F(Opener, HandsTheExactUriToTheDefaultHttpsHandler) {
  // Shell-looking text must arrive as it is, and run nothing.
  const std::string uris[] = {
      "https://merchant.example/pay?order=1&next=%2Fdone#top",
      "https://example.test/$(touch " + (dir_ / "pwned").string() + ");`id`",
  };
  // Each launch is its own recorder process, so one is waited for before the next starts:
  // two at once may append in either order.
  std::string expected;
  for (const auto& uri : uris) {
    ASSERT_TRUE(gtk::open_uri(uri)) << uri;
    expected += uri + "\n";
    ASSERT_EQ(recorded(std::count(expected.begin(), expected.end(), '\n')), expected);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(Opener, ReportsWhatCannotBeOpened) {
  struct Case {
    std::string uri;
    const char* what;
  };
  const Case cases[] = {
      {"tovi-no-handler-scheme:thing", "no handler for the scheme"},
      {"not a uri at all", "no scheme"},
      {"/etc/passwd", "a file path"},
      {"", "empty"},
      {std::string("https://a.test/\0x", 17), "a NUL byte"},
  };
  for (const auto& c : cases) {
    auto result = gtk::open_uri(c.uri);
    ASSERT_FALSE(result) << c.what;
    EXPECT_FALSE(result.error().message.empty()) << c.what;
  }
  EXPECT_EQ(recorded(0), "");
}

}  // namespace
}  // namespace tovi::framework

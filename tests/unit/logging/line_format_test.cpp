#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "logging/line_format.h"

using namespace tovi::logging;
using namespace std::chrono;

TEST(LineFormat, LevelPaddingFoldingAndIndent) {
  struct Row {
    Level level;
    const char* message;
    const char* line;
  };
  const std::vector<Row> rows = {
      {Level::warn, "disk", "T WARN  disk"},  // WARN, one fill space, the separator
      {Level::info, "x", "T INFO  x"},
      {Level::error, "x", "T ERROR x"},
      {Level::debug, "x", "T DEBUG x"},
      {Level::trace, "x", "T TRACE x"},
      {Level::info, "one\r\ntwo\nthree", "T INFO  one\n    two\n    three"},
      {Level::info, "ends\n", "T INFO  ends\n    "},
      {Level::info, "lone\rcr\r\r\n", "T INFO  lone\rcr\r\n    "},
      {Level::info, "", "T INFO  "},
      // redaction runs before folding, so a cookie stops at the first line end
      {Level::info, "Cookie: a=1\r\nnext", "T INFO  Cookie: [redacted]\n    next"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(format_log_line("T", r.level, target::cloud_model, r.message, std::nullopt), r.line)
        << "message: " << r.message;
  }
}

TEST(LineFormat, EmptyTimestampAndMask) {
  EXPECT_EQ(format_log_line("", Level::info, target::cloud_client, "m", std::nullopt), " INFO  m");
  EXPECT_EQ(format_log_line("T", Level::warn, target::cloud_client, "token=abc in /home/alice/x\n/home/alice",
                            std::string("/home/alice")),
            "T WARN  token=[redacted] in ~/x\n    ~");
}

TEST(LogTimestamp, UtcWithMillisecondsCut) {
  const auto at = [](sys_days day, hours h, minutes m, nanoseconds s) {
    return time_point_cast<system_clock::duration>(day + h + m + s);
  };
  using std::chrono::year;
  EXPECT_EQ(log_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(log_timestamp(at(year(2024) / 3 / 5, hours(13), minutes(45), nanoseconds(7'045'900'000))),
            "2024-03-05T13:45:07.045Z");
  EXPECT_EQ(log_timestamp(at(year(2023) / 12 / 31, hours(23), minutes(59), nanoseconds(59'999'999'999))),
            "2023-12-31T23:59:59.999Z");
  EXPECT_EQ(log_timestamp(at(year(2024) / 2 / 29, hours(0), minutes(0), nanoseconds(1'000'000))),
            "2024-02-29T00:00:00.001Z");
  EXPECT_EQ(log_timestamp(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(log_timestamp(system_clock::time_point{} - nanoseconds(1)), "1969-12-31T23:59:59.999Z");
}

TEST(ProfilePathMask, TrimmedHomeOfFourBytesOrMore) {
  struct Row {
    const char* home;
    std::optional<std::string> mask;
  };
  const std::vector<Row> rows = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"C:\\", std::nullopt},  // a drive root trims to 2 bytes
      {"/ab/", std::nullopt},
      {"/abc", "/abc"},
      {"/home/alice", "/home/alice"},
      {"/home/alice//\\/", "/home/alice"},
      {"/home/\xFF", "/home/\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(profile_path_mask(r.home), r.mask) << (r.home ? r.home : "(unset)");
  }
}

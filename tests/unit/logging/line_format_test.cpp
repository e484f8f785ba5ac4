/*
 * Checks the text side of logging, from a level, a message and an instant to the finished line,
 * without opening a log file. Line formatting is tested with a fixed "T" for the time, so those
 * rows do not depend on the clock code. Timestamps are tested on their own, once through the plain
 * function and once through a cache that keeps state between calls. The last test covers the mask
 * that line formatting receives as an optional value to hide the home folder.
 */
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
  // The level is padded to five characters and a space follows, so messages start in the same
  // column. Each "\n" becomes a line end and four spaces, even as the last character, and takes
  // one "\r" before it along. In "cr\r\r\n" the first "\r" therefore stays, as does the lone one
  // further left.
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
    // The target is passed in but does not appear in the line.
    EXPECT_EQ(format_log_line("T", r.level, target::cloud_model, r.message, std::nullopt), r.line)
        << "message: " << r.message;
  }
}

TEST(LineFormat, EmptyTimestampAndMask) {
  // An empty time keeps its separating space, so the line starts with a blank.
  EXPECT_EQ(format_log_line("", Level::info, target::cloud_client, "m", std::nullopt), " INFO  m");
  // The mask replaces the home folder both before a further path and at the very end, including on
  // a continuation line. The redacted token ends at the space, so the words after it remain.
  EXPECT_EQ(format_log_line("T", Level::warn, target::cloud_client, "token=abc in /home/alice/x\n/home/alice",
                            std::string("/home/alice")),
            "T WARN  token=[redacted] in ~/x\n    ~");
}

TEST(LogTimestamp, UtcWithMillisecondsCut) {
  // Adding nanoseconds gives a sum in nanoseconds, which the cast brings back to the clock's own
  // unit, as log_timestamp takes a system_clock time point.
  const auto at = [](sys_days day, hours h, minutes m, nanoseconds s) {
    return time_point_cast<system_clock::duration>(day + h + m + s);
  };
  using std::chrono::year;
  EXPECT_EQ(log_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // 7'045'900'000 ns are 7.0459 s: cutting gives .045, where rounding would give .046. In the next
  // check, rounding would even move the time into the new year.
  EXPECT_EQ(log_timestamp(at(year(2024) / 3 / 5, hours(13), minutes(45), nanoseconds(7'045'900'000))),
            "2024-03-05T13:45:07.045Z");
  EXPECT_EQ(log_timestamp(at(year(2023) / 12 / 31, hours(23), minutes(59), nanoseconds(59'999'999'999))),
            "2023-12-31T23:59:59.999Z");
  EXPECT_EQ(log_timestamp(at(year(2024) / 2 / 29, hours(0), minutes(0), nanoseconds(1'000'000))),
            "2024-02-29T00:00:00.001Z");
  EXPECT_EQ(log_timestamp(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
  // Cutting goes towards the past, not towards zero: one nanosecond before the epoch belongs to
  // the millisecond before it. Dropping the fraction of a negative count would give 1970 instead.
  EXPECT_EQ(log_timestamp(system_clock::time_point{} - nanoseconds(1)), "1969-12-31T23:59:59.999Z");
}

// One cache through instants that cross every field's boundary, go back in time and
// start at the epoch itself: each text must be the one log_timestamp gives on its own.
TEST(LogTimestamp, CacheGivesTheSameTextAtEveryBoundary) {
  const auto at = [](sys_days day, hours h, minutes m, nanoseconds s) {
    return time_point_cast<system_clock::duration>(day + h + m + s);
  };
  using std::chrono::year;
  const sys_days new_year = year(2024) / 1 / 1;
  const sys_days last_day = year(2023) / 12 / 31;
  struct Row {
    system_clock::time_point now;
    const char* text;
  };
  // The order of the rows matters, because the cache carries its state from one to the next.
  // Neighbours such as 00:59:59.999 and 01:00:00.010 change several fields at once, while 7.045
  // and 7.046 stay within one second.
  const std::vector<Row> rows = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} + milliseconds(999), "1970-01-01T00:00:00.999Z"},
      {system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point{} - milliseconds(1000), "1969-12-31T23:59:59.000Z"},
      {at(last_day, hours(23), minutes(59), nanoseconds(58'500'000'000)), "2023-12-31T23:59:58.500Z"},
      {at(last_day, hours(23), minutes(59), nanoseconds(59'000'000'000)), "2023-12-31T23:59:59.000Z"},
      {at(last_day, hours(23), minutes(59), nanoseconds(59'999'999'999)), "2023-12-31T23:59:59.999Z"},
      {at(new_year, hours(0), minutes(0), nanoseconds(0)), "2024-01-01T00:00:00.000Z"},
      {at(new_year, hours(0), minutes(0), nanoseconds(7'045'900'000)), "2024-01-01T00:00:07.045Z"},
      {at(new_year, hours(0), minutes(0), nanoseconds(7'046'000'000)), "2024-01-01T00:00:07.046Z"},
      {at(new_year, hours(0), minutes(0), nanoseconds(59'999'000'000)), "2024-01-01T00:00:59.999Z"},
      {at(new_year, hours(0), minutes(1), nanoseconds(0)), "2024-01-01T00:01:00.000Z"},
      {at(new_year, hours(0), minutes(59), nanoseconds(59'999'000'000)), "2024-01-01T00:59:59.999Z"},
      {at(new_year, hours(1), minutes(0), nanoseconds(10'000'000)), "2024-01-01T01:00:00.010Z"},
      // the same second of another minute, hour or day is another second
      {at(new_year, hours(1), minutes(1), nanoseconds(10'000'000)), "2024-01-01T01:01:00.010Z"},
      {at(new_year, hours(2), minutes(1), nanoseconds(10'000'000)), "2024-01-01T02:01:00.010Z"},
      {at(new_year + days(1), hours(2), minutes(1), nanoseconds(10'000'000)), "2024-01-02T02:01:00.010Z"},
      // the clock set back by a second, then forward again
      {at(new_year + days(1), hours(2), minutes(0), nanoseconds(59'100'000'000)), "2024-01-02T02:00:59.100Z"},
      {at(new_year + days(1), hours(2), minutes(1), nanoseconds(0)), "2024-01-02T02:01:00.000Z"},
      {at(year(2024) / 2 / 28, hours(23), minutes(59), nanoseconds(59'999'000'000)), "2024-02-28T23:59:59.999Z"},
      {at(year(2024) / 2 / 29, hours(0), minutes(0), nanoseconds(1'000'000)), "2024-02-29T00:00:00.001Z"},
  };
  // The cache is made outside the loop, since a new one for each row would have nothing to reuse.
  // The plain function runs on the same rows, so a wrong expected text shows up in both checks.
  TimestampCache cache;
  for (const Row& r : rows) {
    EXPECT_EQ(cache.format(r.now), r.text);
    EXPECT_EQ(log_timestamp(r.now), r.text);
  }
}

TEST(ProfilePathMask, TrimmedHomeOfFourBytesOrMore) {
  struct Row {
    const char* home;
    std::optional<std::string> mask;
  };
  // Slashes and backslashes are trimmed from the end before the length is checked: "/ab/" becomes
  // 3 bytes and gives no mask, "/abc" has 4 and does. The byte FF is not valid UTF-8 and comes
  // back as the three bytes of the replacement character U+FFFD.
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
    // A null C string must not be streamed, so the unset home gets a text of its own in the
    // failure message.
    EXPECT_EQ(profile_path_mask(r.home), r.mask) << (r.home ? r.home : "(unset)");
  }
}

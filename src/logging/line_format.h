#pragma once

// One log line: "<UTC time> <LEVEL padded to 5> <redacted message>", continuation lines
// indented by four spaces. The target is not written.

#include "logging/log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovi::logging {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level) noexcept;

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, the milliseconds cut (not rounded); empty when the
// time cannot be expressed.
std::string log_timestamp(std::chrono::system_clock::time_point now);

// The text of `log_timestamp`, keeping the date and time up to the seconds from the last
// call, so that lines written within one second format only their milliseconds. Any
// instant may follow any other (a clock set back formats that second anew). Not
// thread-safe: one per thread.
class TimestampCache {
 public:
  // The view lives until the next call.
  std::string_view format(std::chrono::system_clock::time_point now);

 private:
  bool valid_ = false;  // holds a second
  std::int64_t second_ = 0;
  std::size_t prefix_ = 0;  // up to and including the full stop; 0: the second has no text
  std::array<char, 64> text_{};
};

// The profile path mask from the value of HOME (none when unset): the value made valid
// UTF-8, trailing "/" and "\" removed, and no mask when fewer than 4 bytes remain.
std::optional<std::string> profile_path_mask(const char* home);

// The finished line without a line end: the message redacted and masked, CR LF folded to
// LF, and every LF followed by four spaces.
std::string format_log_line(std::string_view timestamp, Level level, std::string_view target,
                            std::string_view message, const std::optional<std::string>& mask);

}  // namespace tovi::logging

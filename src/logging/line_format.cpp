#include "logging/line_format.h"

#include "logging/redaction.h"
#include "logging/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace tovi::logging {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

std::string log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor, not truncation toward zero, so times before 1970 still cut the fraction.
  const auto whole = floor<seconds>(now);
  // Since whole is never later than now, this stays within 0 to 999: half a second before 1970
  // gives 23:59:59 and 500.
  const auto millis = duration_cast<milliseconds>(now - whole).count();
  const std::time_t t = system_clock::to_time_t(whole);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900LL, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string_view TimestampCache::format(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(now);
  const std::int64_t second = whole.time_since_epoch().count();
  if (!valid_ || second != second_) {
    // The slow path is log_timestamp itself, so both always give the same text.
    const std::string text = log_timestamp(whole);
    prefix_ = text.empty() ? 0 : text.size() - 4;  // without "000Z"
    std::copy_n(text.data(), prefix_, text_.data());
    second_ = second;
    valid_ = true;
  }
  if (prefix_ == 0) return {};
  const auto millis = static_cast<int>(duration_cast<milliseconds>(now - whole).count());
  char* at = text_.data() + prefix_;
  at[0] = static_cast<char>('0' + millis / 100);
  at[1] = static_cast<char>('0' + millis / 10 % 10);
  at[2] = static_cast<char>('0' + millis % 10);
  at[3] = 'Z';
  return {text_.data(), prefix_ + 4};
}

std::optional<std::string> profile_path_mask(const char* home) {
  if (home == nullptr) return std::nullopt;
  std::string path = to_valid_utf8(home);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // HOME set to "/" is empty by now; so short a mask would also replace unrelated text.
  if (path.size() < 4) return std::nullopt;
  return path;
}

std::string format_log_line(std::string_view timestamp, Level level, std::string_view /*target*/,
                            std::string_view message, const std::optional<std::string>& mask) {
  // Must outlive text, which may view it instead of message.
  std::string storage;
  const std::string_view text = redact_message(message, mask, storage);
  const std::string_view name = level_name(level);

  std::string line;
  line.reserve(timestamp.size() + 7 + text.size() + 16);
  line.append(timestamp);
  line += ' ';
  line.append(name);
  // The size test keeps the unsigned subtraction from wrapping; "WARN" gets one space.
  line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
  line += ' ';
  std::size_t from = 0;
  for (auto at = text.find_first_of("\r\n"); at != std::string_view::npos;
       at = text.find_first_of("\r\n", from)) {
    line.append(text.substr(from, at - from));
    from = at + 1;
    if (text[at] == '\r') {
      // The size check comes first, so a CR ending the message reads nothing past it.
      if (from == text.size() || text[from] != '\n') {
        line += '\r';  // a lone CR stays
        continue;
      }
      ++from;  // CR LF folds to LF
    }
    line += '\n';
    line.append(4, ' ');
  }
  line.append(text.substr(from));
  return line;
}

}  // namespace tovi::logging

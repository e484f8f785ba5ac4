#pragma once

// Installs the process logger for one test, its standard-error copy kept in memory.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "support/temp_dir.h"

namespace tovi::test {

class LogCapture {
 public:
  LogCapture() {
    logging::Options options;
    options.folder = dir_.path();
    options.stderr_sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    (void)logging::install(options);
  }
  ~LogCapture() { logging::uninstall(); }

  // The messages of the kept lines (after "<time> <LEVEL> "), with their level.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // "<time> <LEVEL padded to 5> <message>\n"
      auto first = line.find(' ');
      if (first == std::string::npos) continue;
      std::string rest = line.substr(first + 1);
      auto level_end = rest.find_first_of(' ');
      std::string level = rest.substr(0, level_end);
      std::string message = rest.substr(6);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(level + " " + message);
    }
    return out;
  }

 private:
  TempDir dir_{"tovi-log-capture"};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovi::test

#pragma once

// Installs the process-wide logger for one test, with its standard-error copy kept in
// memory, so a test can look at the lines the code under test wrote.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace tovi::test {

class LogCapture {
 public:
  LogCapture() {
    logging::Options options;  // no folder: standard error only, here the sink below
    options.stderr_sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    (void)logging::install(options);
    // Without a folder the logger says so once; that line is not the test's.
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  ~LogCapture() { logging::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without time and level, each with its level as "WARN " / "INFO ".
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // "<time> <LEVEL padded to 5> <message>\n"
      auto first = line.find(' ');
      std::string rest = first == std::string::npos ? line : line.substr(first + 1);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      out.push_back(rest);
    }
    return out;
  }
  bool has(std::string_view message) const {
    auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.ends_with(message); });
  }
  // Waits up to `timeout` for a message that ends with `message`.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!has(message)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovi::test

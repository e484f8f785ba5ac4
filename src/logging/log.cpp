#include "logging/log.h"

#include "logging/immortal.h"
#include "logging/line_format.h"
#include "logging/rotating_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace tovi::logging {
namespace {

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Logger {
  std::optional<std::string> mask;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::string_view)> to_stderr;

  // One lock over both targets, so each line is whole and the two copies keep one order.
  std::mutex write_mutex;
  std::optional<RotatingFile> file;
  bool file_failing = false;

  std::string line(Level level, std::string_view t, std::string_view message) const {
    // Per thread, as lines are formatted outside the lock; trivially destructible, so a
    // thread that logs during exit finds it intact.
    thread_local TimestampCache timestamps;
    std::string text = format_log_line(timestamps.format(clock()), level, t, message, mask);
    text += '\n';
    return text;
  }

  // Caller holds write_mutex. A failure is reported on standard error once, when a run of
  // failures starts; the line itself is then still written there by the caller.
  void write_file(std::string_view text) {
    if (!file) return;
    const auto written = file->write(text);
    if (!written && !file_failing) {
      to_stderr(line(Level::warn, target::cloud_client, "log file problem: " + written.error().message));
    }
    file_failing = !written;
  }
};

std::atomic<bool> installed{false};
Immortal<std::atomic<std::shared_ptr<Logger>>> current_slot;
auto& current = current_slot.value;

bool is_program_target(std::string_view t) noexcept {
  return t == target::cloud_client || t == target::cloud_model || t == target::business_login;
}

}  // namespace

bool enabled(std::string_view t, Level level) noexcept {
  return level <= Level::info && installed.load(std::memory_order_relaxed) && is_program_target(t);
}

void log(std::string_view t, Level level, std::string_view message) noexcept {
  if (!enabled(t, level)) return;
  try {
    const std::shared_ptr<Logger> logger = current.load();
    if (!logger) return;
    // Formatting and redaction run outside the lock; only the writes are serialized.
    const std::string text = logger->line(level, t, message);
    const std::lock_guard lock(logger->write_mutex);
    logger->write_file(text);
    logger->to_stderr(text);
  } catch (...) {
    // Logging never takes the program down (out of memory while formatting).
  }
}

error::Result<void> install(const Options& options) {
  auto logger = std::make_shared<Logger>();
  logger->mask = profile_path_mask(std::getenv("HOME"));
  logger->clock = options.clock ? options.clock : [] { return std::chrono::system_clock::now(); };
  logger->to_stderr = options.stderr_sink ? options.stderr_sink : write_stderr;

  error::Result<void> result;
  if (options.folder.empty()) {
    result = error::fail(error::ErrorCode::failed, "no log folder");
  } else if (auto file = RotatingFile::open(options.folder, file_base_name, options.max_file_size,
                                            options.rotated_files)) {
    logger->file.emplace(std::move(*file));
  } else {
    result = tl::unexpected(file.error());
  }
  if (!result) {
    logger->to_stderr(logger->line(Level::warn, target::cloud_client,
                                   "log file unavailable, writing to standard error only: " + result.error().message));
  }

  current.store(std::move(logger));
  installed.store(true, std::memory_order_release);
  return result;
}

void uninstall() noexcept {
  installed.store(false, std::memory_order_release);
  current.store(nullptr);
}

}  // namespace tovi::logging

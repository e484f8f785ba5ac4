#pragma once

// Remembered window sizes, by window label, in ".window-state.json" in the app data
// folder. Only sizes: position, maximized and full-screen state are not kept. A
// missing or corrupt file means nothing is remembered; entries that make no sense
// (not positive, absurdly large) are skipped. Saving replaces the file atomically.
// All members may be called from any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/error.h"

namespace tovi::framework {

struct WindowSize {
  int width = 0;   // logical pixels
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

class WindowStateStore {
 public:
  static constexpr std::string_view default_file_name = ".window-state.json";

  explicit WindowStateStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Replaces what is remembered with the file's content (nothing if it is missing or
  // corrupt).
  void load();
  std::optional<WindowSize> size_for(std::string_view label) const;
  // Ignores sizes that are not positive.
  void remember(std::string_view label, WindowSize size);
  [[nodiscard]] Result<void> save() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowSize, std::less<>> sizes_;
};

}  // namespace tovi::framework

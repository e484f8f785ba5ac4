#include "framework/window/window_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "os/fs_atomic.h"

namespace tovi::framework {

// The file: {"windows": {"<label>": {"width": W, "height": H}, ...}}.

namespace {

// A size larger than any screen is a corrupt entry, not a wish.
constexpr int max_extent = 100000;

std::optional<int> extent(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<std::int64_t>();
  if (value < 1 || value > max_extent) return std::nullopt;
  return static_cast<int>(value);
}

bool plausible(WindowSize size) {
  return size.width >= 1 && size.height >= 1 && size.width <= max_extent && size.height <= max_extent;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

void WindowStateStore::load() {
  std::map<std::string, WindowSize, std::less<>> loaded;
  std::ifstream in(file_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_object() && doc.contains("windows") && doc["windows"].is_object()) {
      for (const auto& [label, entry] : doc["windows"].items()) {
        if (!entry.is_object()) continue;
        auto width = extent(entry, "width");
        auto height = extent(entry, "height");
        if (width && height) loaded[label] = WindowSize{*width, *height};
      }
    }
  }
  std::lock_guard lock(mutex_);
  sizes_ = std::move(loaded);
}

std::optional<WindowSize> WindowStateStore::size_for(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = sizes_.find(label);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::remember(std::string_view label, WindowSize size) {
  if (!plausible(size)) return;
  std::lock_guard lock(mutex_);
  sizes_.insert_or_assign(std::string(label), size);
}

Result<void> WindowStateStore::save() const {
  nlohmann::json windows = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, size] : sizes_) windows[label] = {{"width", size.width}, {"height", size.height}};
  }
  nlohmann::json doc = {{"windows", std::move(windows)}};
  // Labels are ours, but a non-UTF-8 one must not make the dump throw.
  return os::write_file_atomically(file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace tovi::framework

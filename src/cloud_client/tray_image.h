#pragma once

// The tray icon's picture: 64 x 64 RGBA pixels, rows from the top (16,384 bytes),
// computed at compile time: a pink-to-violet blob with two eyes on a transparent ground.

#include <array>
#include <cstdint>

namespace tovi::cloud_client {

inline constexpr int tray_image_size = 64;
using TrayPixels = std::array<std::uint8_t, tray_image_size * tray_image_size * 4>;

const TrayPixels& tray_image();

}  // namespace tovi::cloud_client

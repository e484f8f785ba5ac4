#include "cloud_client/tray_image.h"

namespace tovi::cloud_client {

namespace {

// Coverage (0..255) of a pixel by an ellipse, with a soft edge about one pixel wide.
// Coordinates are in 1/4 pixels to sample each pixel's centre; no floating point, so the
// whole picture is a compile-time constant.
constexpr int ellipse_coverage(int x4, int y4, int cx4, int cy4, int rx4, int ry4) {
  const long long dx = x4 - cx4;
  const long long dy = y4 - cy4;
  const long long rx2 = static_cast<long long>(rx4) * rx4;
  const long long ry2 = static_cast<long long>(ry4) * ry4;
  // (dx/rx)^2 + (dy/ry)^2 scaled by 1024
  const long long d = (dx * dx * 1024) / rx2 + (dy * dy * 1024) / ry2;
  if (d <= 900) return 255;
  if (d >= 1160) return 0;
  return static_cast<int>(255 * (1160 - d) / 260);
}

constexpr int lerp(int a, int b, int t, int range) { return a + (b - a) * t / range; }

constexpr TrayPixels make_tray_image() {
  TrayPixels px{};
  constexpr int n = tray_image_size;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int x4 = x * 4 + 2;
      const int y4 = y * 4 + 2;
      int body = ellipse_coverage(x4, y4, 128, 134, 112, 104);
      // pink (255, 105, 180) at the top left to violet (138, 43, 226) at the bottom right
      const int t = x + y;
      int r = lerp(255, 138, t, 2 * (n - 1));
      int g = lerp(105, 43, t, 2 * (n - 1));
      int b = lerp(180, 226, t, 2 * (n - 1));
      int a = body;
      for (int eye_x : {96, 160}) {
        const int white = ellipse_coverage(x4, y4, eye_x, 116, 26, 30);
        const int pupil = ellipse_coverage(x4, y4, eye_x + 4, 122, 12, 15);
        r = lerp(r, 255, white, 255);
        g = lerp(g, 255, white, 255);
        b = lerp(b, 255, white, 255);
        r = lerp(r, 40, pupil, 255);
        g = lerp(g, 24, pupil, 255);
        b = lerp(b, 60, pupil, 255);
      }
      const int i = (y * n + x) * 4;
      px[i] = static_cast<std::uint8_t>(r);
      px[i + 1] = static_cast<std::uint8_t>(g);
      px[i + 2] = static_cast<std::uint8_t>(b);
      px[i + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return px;
}

constexpr TrayPixels pixels = make_tray_image();

}  // namespace

const TrayPixels& tray_image() { return pixels; }

}  // namespace tovi::cloud_client

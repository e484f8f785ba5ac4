#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovi::crypto {

// Fills `out` from the operating system's cryptographic generator (libsodium).
void random_fill(std::span<std::uint8_t> out);

std::vector<std::uint8_t> random_bytes(std::size_t count);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  random_fill(out);
  return out;
}

}  // namespace tovi::crypto

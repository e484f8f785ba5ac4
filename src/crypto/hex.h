#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::crypto {

// Lowercase hexadecimal, two digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
void hex_lower_into(std::span<const std::uint8_t> bytes, std::string& out);

// Accepts upper and lower case; odd length or a non-hex digit gives nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tovi::crypto

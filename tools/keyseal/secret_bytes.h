#pragma once

// Bytes that hold a secret (a master key, a model key): kept in libsodium's guarded
// memory, wiped when they are freed or outgrown. Move-only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovi::keyseal {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled; std::bad_alloc when out of memory
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Appends, moving to a larger block when needed (the old one is wiped).
  void append(std::span<const std::uint8_t> more);
  // Drops bytes from the end (they are wiped).
  void shrink(std::size_t size);

 private:
  void reserve(std::size_t capacity);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tovi::keyseal

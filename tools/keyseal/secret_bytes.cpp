/*
 * Owns one block from sodium_malloc and tracks the used size apart from the capacity. Growth
 * copies into a new block before freeing the old one, and moves hand the block over, leaving the
 * source empty so that it is freed once.
 */
#include "keyseal/secret_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sodium.h>

namespace tovi::keyseal {

SecretBytes::SecretBytes(std::size_t size) {
  reserve(size);
  size_ = size;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (data_) sodium_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (data_) sodium_free(data_);  // sodium_free wipes the block first
}

// Capacity at least doubles, from a minimum of 64: appending one byte to a full 64 gives 128. Even
// a request for 0 allocates when there is no block yet. If allocation throws, the old block is
// untouched.
void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_ && data_) return;
  std::size_t grown = std::max<std::size_t>({capacity, capacity_ * 2, 64});
  auto* block = static_cast<std::uint8_t*>(sodium_malloc(grown));
  if (!block) throw std::bad_alloc();
  // sodium_malloc does not return zeroed memory, and the sized constructor promises zeros.
  std::memset(block, 0, grown);
  if (data_) {
    std::memcpy(block, data_, size_);
    sodium_free(data_);
  }
  data_ = block;
  capacity_ = grown;
}

void SecretBytes::append(std::span<const std::uint8_t> more) {
  reserve(size_ + more.size());
  if (!more.empty()) std::memcpy(data_ + size_, more.data(), more.size());
  size_ += more.size();
}

void SecretBytes::shrink(std::size_t size) {
  if (size >= size_) return;
  sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

}  // namespace tovi::keyseal

/*
 * Holds bytes in a unique_ptr with a separate length, and that length bounds what wipe() cleanses
 * before the memory is freed. A moved-from buffer is left null with size 0, so its own destructor
 * has nothing to wipe.
 */
#include "base/secret_buffer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace varlow {

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBuffer SecretBuffer::uninitialized(std::size_t capacity) {
  SecretBuffer b;
  // Default-initialised on purpose: large blocks come from the system untouched, so reserving
  // room for the largest input costs only what is actually read.
  b.data_.reset(capacity ? new std::uint8_t[capacity] : nullptr);
  // Until shrinkTo() lowers it, this size makes the destructor's wipe() touch the whole capacity.
  b.size_ = capacity;
  return b;
}

SecretBuffer SecretBuffer::copyOf(std::span<const std::uint8_t> bytes) {
  SecretBuffer b(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.data_.get());
  return b;
}

SecretBuffer SecretBuffer::copyOf(std::string_view text) {
  return copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old bytes must be cleansed here, because the next assignment frees them and drops the
    // last pointer to them.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { wipe(); }

void SecretBuffer::wipe() {
  if (data_ && size_) OPENSSL_cleanse(data_.get(), size_);
}

void SecretBuffer::shrinkTo(std::size_t n) { size_ = std::min(n, size_); }

}  // namespace varlow

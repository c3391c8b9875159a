#include "base/secret_buffer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace varlow {

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size), capacity_(size) {}

SecretBuffer SecretBuffer::copyOf(std::span<const std::uint8_t> bytes) {
  SecretBuffer b(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.data_.get());
  return b;
}

SecretBuffer SecretBuffer::copyOf(std::string_view text) {
  return copyOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) OPENSSL_cleanse(data_.get(), capacity_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() {
  if (data_) OPENSSL_cleanse(data_.get(), capacity_);
}

void SecretBuffer::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), capacity_);
}

void SecretBuffer::shrinkTo(std::size_t n) { size_ = std::min(n, capacity_); }

}  // namespace varlow

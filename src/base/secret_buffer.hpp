#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace varlow {

// A heap buffer for secrets (the raw input, the PIN). Its size is fixed at creation, so it never
// reallocates and leaves no stale copy behind; it is move-only and zeroes its bytes with
// OPENSSL_cleanse when it ends or when wipe() is called.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zeroed bytes.
  explicit SecretBuffer(std::size_t size);
  // Room for `capacity` bytes that are not touched until written, so a large reserve costs no
  // memory until it is used; size() starts at `capacity`, callers shrinkTo() what they wrote.
  static SecretBuffer uninitialized(std::size_t capacity);
  // A buffer holding a copy of `bytes`.
  static SecretBuffer copyOf(std::span<const std::uint8_t> bytes);
  static SecretBuffer copyOf(std::string_view text);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Overwrites every byte with zero; the size stays.
  void wipe();
  // Keeps the first `n` bytes as the content without moving them (used after reading less than
  // the capacity). The bytes beyond were never written and are not cleansed.
  void shrinkTo(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace varlow

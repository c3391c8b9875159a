#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/records.hpp"

namespace varlow {

// Release steps of a run, each registered right after its resource was acquired.
class CleanupStack {
 public:
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Runs every step, last registered first. A step that throws does not stop the others; the
  // result is false when any of them threw.
  bool unwind() noexcept;

 private:
  std::vector<std::function<void()>> steps_;
};

// Longest error text put into a Response, in bytes.
inline constexpr std::size_t kMaxErrorBytes = 600;

// The text of an error for the Response: empty for none, else cut to its first 600 bytes (the
// cut ignores character boundaries; the encoder turns a split character into U+FFFD).
std::string safeErr(const std::optional<Error>& error);

// The failure Response of `stage` for `error`: its text through safeErr, its code (token_error
// or tls_failed when it carries none), and on "fiscal_uncertain" how much of the request went
// out ("partial" when the error does not say).
Response errorResponse(std::string_view stage, const Error& error);

// Encodes the Response and writes it followed by one line feed. Nothing escapes from here: a
// failure to encode or to write leaves the output as it is.
void emitResponse(const Response& response, ByteSink& out) noexcept;

// The frame of every run. The Response starts as "initializing"; `stages` runs the steps and
// registers clean-up; the clean-up runs last registered first on every way out; a fault thrown
// by a stage or by a clean-up step turns whatever outcome there was into the fixed "internal"
// Response; emitResponse prints it last.
void executeRun(const std::function<void(Response&, CleanupStack&)>& stages,
                ByteSink& out) noexcept;

}  // namespace varlow

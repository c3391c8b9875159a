#include "bridge/read_operation.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "bridge/destination.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/valid_header.hpp"
#include "bridge/xml_check.hpp"
#include "platform/stdio.hpp"

namespace varlow {
namespace {

bool containsReplacementCharacter(std::string_view text) {
  return text.find(kReplacementCharacter) != std::string_view::npos;
}

// The mode spelt exactly `name`, or nothing: "Test" and " test" are no mode.
std::optional<OperationMode> modeNamed(std::string_view name) {
  if (name == "test") return OperationMode::kTest;
  if (name == "fiscal") return OperationMode::kFiscal;
  return std::nullopt;
}

bool mentionsXml(std::string_view content_type) {
  return containsIgnoringCase(content_type, "xml");
}

// Whether the body goes out declared as XML. ContentType is set first and an extra Content-Type
// header that passes validHeader replaces it, whatever its letter case; which of two such headers
// would win is not fixed, so the body counts as XML when any of these values says so. Judging
// ContentType alone would let a malformed body out under an XML header.
bool declaredXml(const Operation& op) {
  if (mentionsXml(op.ContentType)) return true;
  return std::any_of(op.Headers.begin(), op.Headers.end(), [](const auto& header) {
    const auto& [key, value] = header;
    return equalsIgnoringCase(key, "content-type") && validHeader(key, value) && mentionsXml(value);
  });
}

}  // namespace

Outcome<CheckedOperation> readOperation() {
  auto input = platform::readStdin(kMaxInputBytes + 1);
  if (!input || input->size() > kMaxInputBytes) {
    return failAt(stage::kInput, message::kInputInvalid);
  }
  return checkOperation(*input);
}

Outcome<CheckedOperation> checkOperation(SecretBuffer& input) {
  if (!isValidUtf8(input.view())) return failAt(stage::kInputUtf8, message::kInputNotUtf8);

  auto decoded = decodeOperation(input.view());
  if (!decoded) return failAt(stage::kInput, message::kJsonInvalid);
  // The Operation holds its own copies now, the PIN in its own buffer; the raw text goes.
  input.wipe();
  Operation op = std::move(*decoded);

  const std::optional<OperationMode> mode = modeNamed(op.Mode);
  if (!mode) return failAt(stage::kInput, message::kOperationInvalid);
  const bool fiscal = *mode == OperationMode::kFiscal;
  // In "test" the caller's method is not looked at.
  const std::optional<HttpMethod> method = fiscal ? methodNamed(op.Method) : HttpMethod::kGet;
  if (!method) return failAt(stage::kInput, message::kMethodNotAllowed);
  if (!fiscal) {
    op.Method = methodName(HttpMethod::kGet);
    op.Body.clear();
  }
  if (fiscal) {
    // Checked for every fiscal method, also those whose body is never sent.
    if (containsReplacementCharacter(op.Body) || !isValidUtf8(op.Body)) {
      return failAt(stage::kXmlEncoding, message::kBodyEncoding);
    }
    if (!op.Body.empty() && declaredXml(op) && !xmlWellFormed(op.Body)) {
      return failAt(stage::kXmlEncoding, message::kXmlNotWellFormed);
    }
  }
  if (op.TimeoutSeconds < 10) op.TimeoutSeconds = 60;
  if (op.TimeoutSeconds > 150) op.TimeoutSeconds = 150;

  if (!pinLengthAccepted(op.PIN.size())) return failAt(stage::kPin, message::kPinInvalid);

  auto destination = validateDestination(op.URL);
  if (!destination) return failAt(stage::kUrl, destination.error().text);
  return CheckedOperation{std::move(op), *mode, *method, std::move(*destination)};
}

}  // namespace varlow

#include "bridge/read_operation.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "bridge/destination.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/xml_check.hpp"
#include "platform/stdio.hpp"

namespace varlow {
namespace {

std::unexpected<Response> refuse(std::string_view stage, std::string_view text) {
  return std::unexpected(failureResponse(stage, text));
}

bool containsReplacementCharacter(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

bool declaresXml(std::string_view content_type) {
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("xml") != std::string::npos;
}

}  // namespace

OperationOrFailure readOperation() {
  auto input = platform::readStdin(kMaxInputBytes + 1);
  if (!input || input->size() > kMaxInputBytes) {
    return refuse(stage::kInput, message::kInputInvalid);
  }
  return checkOperation(*input);
}

OperationOrFailure checkOperation(SecretBuffer& input) {
  if (!isValidUtf8(input.view())) return refuse(stage::kInputUtf8, message::kInputNotUtf8);

  auto decoded = decodeOperation(input.view());
  if (!decoded) return refuse(stage::kInput, message::kJsonInvalid);
  // The Operation holds its own copies now, the PIN in its own buffer; the raw text goes.
  input.wipe();
  Operation op = std::move(*decoded);

  if (op.Mode != "test" && op.Mode != "fiscal") {
    return refuse(stage::kInput, message::kOperationInvalid);
  }
  const bool fiscal = op.Mode == "fiscal";
  if (fiscal && op.Method != "POST" && op.Method != "GET" && op.Method != "HEAD") {
    return refuse(stage::kInput, message::kMethodNotAllowed);
  }
  if (!fiscal) {
    op.Method = "GET";
    op.Body.clear();
  }
  if (fiscal) {
    // Checked for every fiscal method, also those whose body is never sent.
    if (containsReplacementCharacter(op.Body) || !isValidUtf8(op.Body)) {
      return refuse(stage::kXmlEncoding, message::kBodyEncoding);
    }
    if (!op.Body.empty() && declaresXml(op.ContentType) && !xmlWellFormed(op.Body)) {
      return refuse(stage::kXmlEncoding, message::kXmlNotWellFormed);
    }
  }
  if (op.TimeoutSeconds < 10) op.TimeoutSeconds = 60;
  if (op.TimeoutSeconds > 150) op.TimeoutSeconds = 150;

  if (op.PIN.size() < 4 || op.PIN.size() > 32) return refuse(stage::kPin, message::kPinInvalid);

  if (auto ok = validateDestination(op.URL); !ok) {
    return refuse(stage::kUrl, ok.error().text);
  }
  return op;
}

}  // namespace varlow

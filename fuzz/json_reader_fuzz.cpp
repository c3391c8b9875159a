// Decodes arbitrary bytes as an Operation. Whatever decodes is re-encoded inside a Response:
// the line must be valid UTF-8, and the texts the Response shares with an Operation ("body",
// "content_type", "headers") must decode back to exactly what was encoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlow;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeOperation(input);
  if (!decoded) return 0;
  const Operation& op = *decoded;
  for (const std::string* text : {&op.Mode, &op.URL, &op.Method, &op.Body,
                                  &op.CertificateThumbprint, &op.ContentType, &op.SOAPAction}) {
    check(isValidUtf8(*text), "a decoded text is not valid UTF-8");
  }
  check(isValidUtf8(op.PIN.view()), "the decoded PIN is not valid UTF-8");

  Response response;
  response.OK = !op.Mode.empty();
  response.Stage = op.Mode;
  response.Error = op.URL + op.Method;
  response.Error += op.PIN.view();
  response.Error += op.SOAPAction;
  response.StatusCode = op.TimeoutSeconds;
  response.ContentType = op.ContentType;
  response.Body = op.Body;
  response.ElapsedMS = -(op.TimeoutSeconds / 2);  // halved first: -INT64_MIN does not exist
  response.Headers = op.Headers;
  response.TLSVersion = op.CertificateThumbprint;
  response.MatchedPrivateKey = op.TimeoutSeconds % 2 != 0;
  const std::string line = encodeResponseToString(response);
  check(isValidUtf8(line), "the encoded Response is not valid UTF-8");

  auto again = decodeOperation(line);
  check(again.has_value(), "the encoded Response does not decode");
  check(again->Body == op.Body, "the body changed on its way through the writer");
  check(again->ContentType == op.ContentType, "the content type changed");
  check(again->Headers == op.Headers, "the headers changed");
  return 0;
}

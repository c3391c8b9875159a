#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/secret_buffer.hpp"

namespace varlow {

// The caller's request, decoded from standard input. Field names are the record's own; the JSON
// keys are in the codec. The PIN lives in its one SecretBuffer, which zeroes it when it ends and
// leaves nothing behind in a moved-from record; so an Operation moves but is never copied.
struct Operation {
  std::string Mode;
  std::string URL;
  std::string Method;
  std::string Body;
  std::string CertificateThumbprint;
  SecretBuffer PIN;
  std::string ContentType;
  std::string SOAPAction;
  std::map<std::string, std::string> Headers;
  std::int64_t TimeoutSeconds = 0;

  Operation() = default;
  Operation(Operation&&) = default;
  Operation& operator=(Operation&&) = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() = default;
};

// The one line the bridge prints. Members are encoded in this order; every member but OK is
// left out when it is false, zero or empty.
struct Response {
  bool OK = false;
  std::string Stage;
  std::string Error;
  // One lower-case word for the cause of a failure whose Error is not a fixed text
  // ("pin_incorrect", "tls_refused"): what the caller's program decides on.
  std::string Code;
  // Only on a "fiscal_uncertain" failure: how much of the request had gone out, "none",
  // "partial" or "whole". "none" means the destination cannot have received it.
  std::string RequestSent;
  std::int64_t StatusCode = 0;
  std::string ContentType;
  std::string Body;
  // Set only for a Body that is not valid UTF-8: "body_base64" then carries Body's exact bytes
  // in standard Base64 with padding (RFC 4648 section 4), since Body's text has U+FFFD for each
  // invalid byte and an answer in another charset (ISO-8859-1, say) could not be read back from
  // it. The encoder writes the Base64 straight from Body, so a large body is never held twice.
  bool BodyBase64 = false;
  std::int64_t ElapsedMS = 0;
  std::map<std::string, std::string> Headers;  // ordered by the bytes of the key, as encoded
  std::string TLSVersion;
  // With every TLS state: whether the server asked for our certificate in the request's
  // handshakes and whether it went out (client_certificate::kSent, kWithheld, kNotRequested).
  std::string ClientCertificate;
  bool MatchedPrivateKey = false;
};

// The stage vocabulary: the step that decided the outcome.
namespace stage {
inline constexpr std::string_view kInitializing = "initializing";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kInputUtf8 = "input_utf8";
inline constexpr std::string_view kXmlEncoding = "xml_encoding";
inline constexpr std::string_view kPin = "pin";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kModule = "module";
inline constexpr std::string_view kOpenModule = "open_module";
inline constexpr std::string_view kCertificates = "certificates";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kPrivateKey = "private_key";
inline constexpr std::string_view kTlsPreflight = "tls_preflight";
inline constexpr std::string_view kTlsProbe = "tls_probe";
inline constexpr std::string_view kFiscalUncertain = "fiscal_uncertain";
inline constexpr std::string_view kInternal = "internal";
}  // namespace stage

// The values of Response::ClientCertificate.
namespace client_certificate {
// Our chain went out in a handshake of the request, a renegotiation's included.
inline constexpr std::string_view kSent = "sent";
// The server asked, and ours did not fit what it asked for: it got an empty certificate list.
inline constexpr std::string_view kWithheld = "withheld";
// The server never asked.
inline constexpr std::string_view kNotRequested = "not_requested";
}  // namespace client_certificate

// The fixed failure texts the caller's application matches on; they never change.
namespace message {
inline constexpr std::string_view kInputInvalid = "Entrada invalida ou acima do limite";
inline constexpr std::string_view kInputNotUtf8 =
    "JSON recebido fora de UTF-8. Atualize a ponte Varlow A3 0.4.2; nenhum XML enviado.";
inline constexpr std::string_view kJsonInvalid = "JSON invalido";
inline constexpr std::string_view kOperationInvalid = "Operacao invalida";
inline constexpr std::string_view kMethodNotAllowed = "Metodo HTTP nao permitido";
inline constexpr std::string_view kBodyEncoding =
    "Caracter de codificacao invalida no XML fiscal. Nada transmitido.";
inline constexpr std::string_view kXmlNotWellFormed =
    "XML fiscal nao e bem-formado em UTF-8; nada transmitido.";
inline constexpr std::string_view kPinInvalid = "PIN invalido; nao foi enviada tentativa ao token";
inline constexpr std::string_view kUrlInvalid = "URL HTTPS invalida";
inline constexpr std::string_view kUrlNotHttps = "Destinos fiscais devem usar HTTPS";
inline constexpr std::string_view kUrlPort = "Porta HTTPS nao permitida";
inline constexpr std::string_view kUrlLocal = "Destino local nao permitido";
inline constexpr std::string_view kModuleMissing = "Biblioteca PKCS11 SafeSign ausente";
inline constexpr std::string_view kTlsNotNegotiated = "TLS nao negociado; nenhum XML enviado";
inline constexpr std::string_view kClientCertificateWithheld =
    "Certificado do cliente nao enviado ao servidor; nenhum XML enviado";
inline constexpr std::string_view kInternal = "Falha interna inesperada no transportador PKCS11";
}  // namespace message

// A failure Response: ok false, the stage and the text, every other member empty.
Response failureResponse(std::string_view stage, std::string_view error);

// What a step of the run gives: its value, or the Response that ends the run.
template <class T>
using Outcome = std::expected<T, Response>;

// The failure Response of a step, ready to return from it.
[[nodiscard]] inline std::unexpected<Response> failAt(std::string_view stage,
                                                      std::string_view error) {
  return std::unexpected(failureResponse(stage, error));
}
// The value the run starts from: ok false, stage "initializing".
Response initializingResponse();
// The start of a success: ok true and nothing else.
Response successResponse();

}  // namespace varlow

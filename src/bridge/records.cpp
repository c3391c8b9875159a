#include "bridge/records.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace varlow {

void cleanseString(std::string& secret) {
  // A short string lives inside the object itself; its whole capacity is cleansed either way.
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

Operation::Operation(Operation&& other) noexcept
    : Mode(std::move(other.Mode)),
      URL(std::move(other.URL)),
      Method(std::move(other.Method)),
      Body(std::move(other.Body)),
      CertificateThumbprint(std::move(other.CertificateThumbprint)),
      PIN(std::move(other.PIN)),
      ContentType(std::move(other.ContentType)),
      SOAPAction(std::move(other.SOAPAction)),
      Headers(std::move(other.Headers)),
      TimeoutSeconds(other.TimeoutSeconds) {
  cleanseString(other.PIN);
}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    cleanseString(PIN);
    Mode = std::move(other.Mode);
    URL = std::move(other.URL);
    Method = std::move(other.Method);
    Body = std::move(other.Body);
    CertificateThumbprint = std::move(other.CertificateThumbprint);
    PIN = std::move(other.PIN);
    ContentType = std::move(other.ContentType);
    SOAPAction = std::move(other.SOAPAction);
    Headers = std::move(other.Headers);
    TimeoutSeconds = other.TimeoutSeconds;
    cleanseString(other.PIN);
  }
  return *this;
}

Operation::~Operation() { cleanseString(PIN); }

Response failureResponse(std::string_view stage, std::string_view error) {
  Response r;
  r.Stage = stage;
  r.Error = error;
  return r;
}

Response initializingResponse() {
  Response r;
  r.Stage = stage::kInitializing;
  return r;
}

Response successResponse() {
  Response r;
  r.OK = true;
  return r;
}

}  // namespace varlow

/*
 * Turns the parts of an X.509 certificate into short printable text with OpenSSL's own printers
 * and converters. certificateSummary joins what the other helpers return into one line, and
 * derNameText parses its bytes and hands the name to nameText. A helper that gets no usable value
 * from OpenSSL answers "?" rather than an error, so the summary still shows the remaining fields.
 */
#include "transport/certificate_text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>

#include <cstdio>
#include <ctime>

#include "base/c_ptr.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {

std::string nameText(const X509_NAME* name) {
  CPtr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return "?";
  // RFC 2253, but UTF-8 characters printed as they are rather than escaped byte by byte.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "?";
  }
  // The memory BIO owns these bytes and does not end them with a zero, so they are copied by
  // length before bio is freed.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string derNameText(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509NamePtr name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
  return name ? nameText(name.get()) : "?";
}

std::string isoTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[96];
  // struct tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 11 prints as
  // 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string serialText(const X509* certificate) {
  const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  if (!serial) return "?";
  const OpenSslBuffer<char> hex(BN_bn2hex(serial.get()));
  return hex ? std::string(hex.get()) : "?";
}

std::string certificateSummary(const X509* certificate) {
  return "subject \"" + nameText(X509_get_subject_name(certificate)) + "\" issuer \"" +
         nameText(X509_get_issuer_name(certificate)) + "\" serial " + serialText(certificate) +
         " valid " + isoTime(X509_get0_notBefore(certificate)) + " to " +
         isoTime(X509_get0_notAfter(certificate));
}

}  // namespace varlow

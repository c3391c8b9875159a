/*
 * Reads a line-based text configuration into a Config and turns PKCS#11 constants into readable
 * names. parseConfig cuts the text into lines and hands each to parseLine, which splits it into
 * words, resolves names through the lookup helpers and stores the outcome in the one Config passed
 * by reference. The mechanism and attribute tables serve both directions: name to number while
 * parsing, number to name for the public naming functions. A number without an entry is written in
 * hex, a form the mechanism and attribute lookups accept back.
 */
#include "shim_config.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "tokenclient/return_values.hpp"

namespace varlow::shim {
namespace {

// A name's position is the numeric value of its Fn: functionName indexes with the enum and
// functionByName casts the index back. The 2.40 list therefore has to stay ahead of the 3.0 list
// in the same order as the enum.
constexpr const char* kFunctionNames[] = {
#define VARLOW_SHIM_NAME(name) #name,
    VARLOW_SHIM_FUNCTIONS_2_40(VARLOW_SHIM_NAME) VARLOW_SHIM_FUNCTIONS_3_0(VARLOW_SHIM_NAME)
#undef VARLOW_SHIM_NAME
};
// Catches a missing or extra name, but not two names in swapped order, since it compares counts
// alone.
static_assert(std::size(kFunctionNames) == kFunctionCount);

struct Named {
  unsigned long value;
  const char* name;
};

// The # operator takes the argument unexpanded, so the string keeps the constant's spelling while
// the first member gets its number.
#define VARLOW_NAMED(constant) \
  Named { constant, #constant }

// A mechanism missing here can still be given in hex to drop_mechanism, and mechanismName prints
// it in hex.
constexpr Named kMechanisms[] = {
    VARLOW_NAMED(CKM_RSA_PKCS_KEY_PAIR_GEN),
    VARLOW_NAMED(CKM_RSA_PKCS),
    VARLOW_NAMED(CKM_RSA_9796),
    VARLOW_NAMED(CKM_RSA_X_509),
    VARLOW_NAMED(CKM_MD5_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA1_RSA_PKCS),
    VARLOW_NAMED(CKM_RSA_PKCS_OAEP),
    VARLOW_NAMED(CKM_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA1_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA256_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA384_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA512_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA256_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA384_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA512_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA224_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA224_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA3_256_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA3_384_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA3_512_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA3_256_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA3_384_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA3_512_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_SHA3_224_RSA_PKCS),
    VARLOW_NAMED(CKM_SHA3_224_RSA_PKCS_PSS),
    VARLOW_NAMED(CKM_MD5),
    VARLOW_NAMED(CKM_SHA_1),
    VARLOW_NAMED(CKM_SHA256),
    VARLOW_NAMED(CKM_SHA224),
    VARLOW_NAMED(CKM_SHA384),
    VARLOW_NAMED(CKM_SHA512),
    VARLOW_NAMED(CKM_SHA3_256),
    VARLOW_NAMED(CKM_SHA3_224),
    VARLOW_NAMED(CKM_SHA3_384),
    VARLOW_NAMED(CKM_SHA3_512),
    VARLOW_NAMED(CKM_EC_KEY_PAIR_GEN),
    VARLOW_NAMED(CKM_ECDSA),
    VARLOW_NAMED(CKM_ECDSA_SHA1),
    VARLOW_NAMED(CKM_ECDSA_SHA224),
    VARLOW_NAMED(CKM_ECDSA_SHA256),
    VARLOW_NAMED(CKM_ECDSA_SHA384),
    VARLOW_NAMED(CKM_ECDSA_SHA512),
    VARLOW_NAMED(CKM_EDDSA),
};

constexpr Named kMgfs[] = {
    VARLOW_NAMED(CKG_MGF1_SHA1),     VARLOW_NAMED(CKG_MGF1_SHA256),
    VARLOW_NAMED(CKG_MGF1_SHA384),   VARLOW_NAMED(CKG_MGF1_SHA512),
    VARLOW_NAMED(CKG_MGF1_SHA224),   VARLOW_NAMED(CKG_MGF1_SHA3_224),
    VARLOW_NAMED(CKG_MGF1_SHA3_256), VARLOW_NAMED(CKG_MGF1_SHA3_384),
    VARLOW_NAMED(CKG_MGF1_SHA3_512),
};

// Also decides which names attribute_length understands; other attributes must be given there by
// number.
constexpr Named kAttributes[] = {
    VARLOW_NAMED(CKA_CLASS),
    VARLOW_NAMED(CKA_TOKEN),
    VARLOW_NAMED(CKA_PRIVATE),
    VARLOW_NAMED(CKA_LABEL),
    VARLOW_NAMED(CKA_UNIQUE_ID),
    VARLOW_NAMED(CKA_APPLICATION),
    VARLOW_NAMED(CKA_VALUE),
    VARLOW_NAMED(CKA_OBJECT_ID),
    VARLOW_NAMED(CKA_CERTIFICATE_TYPE),
    VARLOW_NAMED(CKA_ISSUER),
    VARLOW_NAMED(CKA_SERIAL_NUMBER),
    VARLOW_NAMED(CKA_TRUSTED),
    VARLOW_NAMED(CKA_CERTIFICATE_CATEGORY),
    VARLOW_NAMED(CKA_KEY_TYPE),
    VARLOW_NAMED(CKA_SUBJECT),
    VARLOW_NAMED(CKA_ID),
    VARLOW_NAMED(CKA_SENSITIVE),
    VARLOW_NAMED(CKA_ENCRYPT),
    VARLOW_NAMED(CKA_DECRYPT),
    VARLOW_NAMED(CKA_SIGN),
    VARLOW_NAMED(CKA_VERIFY),
    VARLOW_NAMED(CKA_DERIVE),
    VARLOW_NAMED(CKA_MODULUS),
    VARLOW_NAMED(CKA_MODULUS_BITS),
    VARLOW_NAMED(CKA_PUBLIC_EXPONENT),
    VARLOW_NAMED(CKA_PUBLIC_KEY_INFO),
    VARLOW_NAMED(CKA_EXTRACTABLE),
    VARLOW_NAMED(CKA_LOCAL),
    VARLOW_NAMED(CKA_ALWAYS_SENSITIVE),
    VARLOW_NAMED(CKA_NEVER_EXTRACTABLE),
    VARLOW_NAMED(CKA_EC_PARAMS),
    VARLOW_NAMED(CKA_EC_POINT),
    VARLOW_NAMED(CKA_ALWAYS_AUTHENTICATE),
    VARLOW_NAMED(CKA_ALLOWED_MECHANISMS),
};

// Each kind of constant needs its own table because PKCS#11 reuses numbers between kinds: 0 is
// CKO_DATA here, CKK_RSA among key types and CKU_SO among user types. nameOf compares nothing but
// the number, so a merged table would give wrong names.
constexpr Named kObjectClasses[] = {
    VARLOW_NAMED(CKO_DATA),
    VARLOW_NAMED(CKO_CERTIFICATE),
    VARLOW_NAMED(CKO_PUBLIC_KEY),
    VARLOW_NAMED(CKO_PRIVATE_KEY),
    VARLOW_NAMED(CKO_SECRET_KEY),
    VARLOW_NAMED(CKO_HW_FEATURE),
    VARLOW_NAMED(CKO_DOMAIN_PARAMETERS),
    VARLOW_NAMED(CKO_MECHANISM),
    VARLOW_NAMED(CKO_OTP_KEY),
    VARLOW_NAMED(CKO_PROFILE),
};

constexpr Named kKeyTypes[] = {
    VARLOW_NAMED(CKK_RSA),
    VARLOW_NAMED(CKK_DSA),
    VARLOW_NAMED(CKK_DH),
    VARLOW_NAMED(CKK_EC),
    VARLOW_NAMED(CKK_GENERIC_SECRET),
    VARLOW_NAMED(CKK_AES),
    VARLOW_NAMED(CKK_EC_EDWARDS),
    VARLOW_NAMED(CKK_EC_MONTGOMERY),
};

constexpr Named kCertificateTypes[] = {VARLOW_NAMED(CKC_X_509), VARLOW_NAMED(CKC_X_509_ATTR_CERT),
                                       VARLOW_NAMED(CKC_WTLS)};

constexpr Named kUserTypes[] = {VARLOW_NAMED(CKU_SO), VARLOW_NAMED(CKU_USER),
                                VARLOW_NAMED(CKU_CONTEXT_SPECIFIC)};

constexpr Named kSessionStates[] = {
    VARLOW_NAMED(CKS_RO_PUBLIC_SESSION), VARLOW_NAMED(CKS_RO_USER_FUNCTIONS),
    VARLOW_NAMED(CKS_RW_PUBLIC_SESSION), VARLOW_NAMED(CKS_RW_USER_FUNCTIONS),
    VARLOW_NAMED(CKS_RW_SO_FUNCTIONS),
};

#undef VARLOW_NAMED

// Linear search in which the first entry with the value wins. N is deduced from the argument, so
// tables of different lengths share this code without passing a size.
template <std::size_t N>
std::string nameOf(const Named (&table)[N], unsigned long value) {
  for (const Named& n : table) {
    if (n.value == value) return n.name;
  }
  return hex(value);
}

// Requires the 0x prefix, so that a plain word or decimal number yields nullopt and the caller can
// try another reading. "0x1F" gives 31.
std::optional<unsigned long> parseHex(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  // from_chars does not accept a prefix in base 16; it would stop at the x after reading the 0.
  text.remove_prefix(2);
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Comparing end with the end of the text refuses trailing characters, as in "0x1g". A value too
  // large for unsigned long sets ec and is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Hex is tried first, which lets a configuration use return values that have no name in the list.
// Names must match exactly, including case.
std::optional<CK_RV> returnValueByName(std::string_view text) {
  if (auto value = parseHex(text)) return *value;
  for (const NamedReturnValue& n : namedReturnValues()) {
    if (text == n.name) return n.rv;
  }
  return std::nullopt;
}

std::optional<CK_MECHANISM_TYPE> mechanismByName(std::string_view text) {
  if (auto value = parseHex(text)) return *value;
  for (const Named& n : kMechanisms) {
    if (text == n.name) return n.value;
  }
  return std::nullopt;
}

std::optional<CK_ATTRIBUTE_TYPE> attributeByName(std::string_view text) {
  if (auto value = parseHex(text)) return *value;
  for (const Named& n : kAttributes) {
    if (text == n.name) return n.value;
  }
  return std::nullopt;
}

// Unlike the other lookups this takes no hex, so a function can be chosen by name alone.
std::optional<Fn> functionByName(std::string_view text) {
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    if (text == kFunctionNames[i]) return static_cast<Fn>(i);
  }
  return std::nullopt;
}

// The views point into line, so its characters must outlive the result. parseLine also relies on
// this to work out where a word sits in the line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // With trailing blanks the skip loop runs to the end of the line and start equals i; without
    // this test an empty word would be added and upset the word counts that parseLine checks.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "3" or "3+"; calls are counted from 1.
std::optional<std::pair<unsigned long, bool>> parseCallNumber(std::string_view text) {
  bool onwards = text.ends_with('+');
  // The plus must go before the number is parsed, because the check below demands that every
  // remaining character is a digit. "3+" becomes {3, true} and "3" becomes {3, false}.
  if (onwards) text.remove_suffix(1);
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Zero is refused because no call has that number. A lone "+" leaves empty text, which
  // from_chars reports as an error.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return std::pair{n, onwards};
}

// "300ms" or "2s".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  unsigned long scale = 0;
  // "ms" has to be tested before "s", since "300ms" ends in both; the other order would leave
  // "300m", which does not parse. "2s" gives 2 * 1000 = 2000 milliseconds.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    scale = 1;
  } else if (text.ends_with('s')) {
    text.remove_suffix(1);
    scale = 1000;
  } else {
    // A bare number is refused, so the unit is always explicit.
    return std::nullopt;
  }
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return std::chrono::milliseconds(n * scale);
}

// Handles one line without its line break. Each directive checks its arguments before touching
// config, so a failing line leaves config unchanged. A known directive with the wrong number of
// words matches no branch and ends at the final error.
Result<void> parseLine(std::string_view line, Config& config) {
  std::vector<std::string_view> w = words(line);
  // A comment has to start the line. After a directive, a # counts as further words, or as part of
  // the path for target and log.
  if (w.empty() || w[0].starts_with('#')) return {};
  std::string_view directive = w[0];
  // Paths take the rest of the line, so they may hold spaces.
  auto rest = [&]() -> std::string {
    // directive is a view into line, so the pointer difference is its offset, leading blanks
    // included. In "  target /a b" that is 2, plus 6 for the word, so the rest starts at 8 and
    // trims to "/a b".
    std::string_view r =
        line.substr(static_cast<std::size_t>(directive.data() - line.data()) + directive.size());
    while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r'))
      r.remove_suffix(1);
    return std::string(r);
  };
  if (directive == "target" || directive == "log") {
    std::string path = rest();
    if (path.empty()) return fail(std::string(directive) + " needs a path");
    (directive == "target" ? config.target : config.log) = std::move(path);
    return {};
  }
  if (directive == "hide_uninitialized_slots" && w.size() == 1) {
    config.hide_uninitialized_slots = true;
    return {};
  }
  if (directive == "duplicate_token_slot" && w.size() == 1) {
    config.duplicate_token_slot = true;
    return {};
  }
  if (directive == "empty_slot" && w.size() == 1) {
    config.empty_slot = true;
    return {};
  }
  if (directive == "token_flag" && w.size() == 2) {
    // VARLOW_NAMED is already undefined here, so each name is typed by hand and must match its
    // constant.
    static constexpr Named kFlags[] = {
        {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"},
        {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
        {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},
        {CKF_USER_PIN_TO_BE_CHANGED, "CKF_USER_PIN_TO_BE_CHANGED"},
    };
    // A hex value may carry several bits at once; a name gives one flag.
    std::optional<unsigned long> flag = parseHex(w[1]);
    for (const Named& n : kFlags) {
      if (w[1] == n.name) flag = n.value;
    }
    if (!flag) return fail("unknown token flag " + std::string(w[1]));
    // Flags from several lines are combined: 0x1 followed by 0x4 leaves 0x5 set.
    config.token_flags |= *flag;
    return {};
  }
  if (directive == "drop_mechanism" && w.size() == 2) {
    auto mechanism = mechanismByName(w[1]);
    if (!mechanism) return fail("unknown mechanism " + std::string(w[1]));
    config.dropped_mechanisms.push_back(*mechanism);
    return {};
  }
  if (directive == "attribute_length" && w.size() == 3) {
    auto type = attributeByName(w[1]);
    if (!type) return fail("unknown attribute " + std::string(w[1]));
    // The length may be hex or decimal, so "0x10" and "16" are the same. Decimal takes no minus
    // sign, so an all-ones value is easiest to write in hex.
    std::optional<unsigned long> length = parseHex(w[2]);
    if (!length) {
      unsigned long n = 0;
      auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), n);
      if (ec == std::errc() && end == w[2].data() + w[2].size()) length = n;
    }
    if (!length) return fail("bad length " + std::string(w[2]));
    config.lengths.push_back(LengthRule{*type, *length});
    return {};
  }
  // Both directives share one syntax and differ in the last field of the rule. With "fail", a call
  // of "2+" and a return value of "0x30", the rule holds 2, true, 48 and false.
  if ((directive == "fail" || directive == "fail_after") && w.size() == 4) {
    auto fn = functionByName(w[1]);
    if (!fn) return fail("unknown function " + std::string(w[1]));
    auto call = parseCallNumber(w[2]);
    if (!call) return fail("bad call number " + std::string(w[2]));
    auto rv = returnValueByName(w[3]);
    if (!rv) return fail("unknown return value " + std::string(w[3]));
    config.faults.push_back(FaultRule{*fn, call->first, call->second, *rv,
                                      /*after_forwarding=*/directive == "fail_after"});
    return {};
  }
  if (directive == "delay" && w.size() == 4) {
    auto fn = functionByName(w[1]);
    if (!fn) return fail("unknown function " + std::string(w[1]));
    auto call = parseCallNumber(w[2]);
    if (!call) return fail("bad call number " + std::string(w[2]));
    auto delay = parseDuration(w[3]);
    if (!delay) return fail("bad duration " + std::string(w[3]));
    // Rules are appended in the order of the lines, and duplicates are kept.
    config.delays.push_back(DelayRule{*fn, call->first, call->second, *delay});
    return {};
  }
  return fail("cannot read \"" + std::string(line) + "\"");
}

}  // namespace

// fn must be below kFunctionCount, as it is used directly as the index. The pointer refers to a
// string literal, so the caller must not free it.
const char* functionName(Fn fn) { return kFunctionNames[static_cast<std::size_t>(fn)]; }

// Stops at the first bad line and returns its error, discarding what was read so far. Empty text
// gives a default Config.
Result<Config> parseConfig(std::string_view text) {
  Config config;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line break. Then end is npos, and end + 1 would wrap to 0 and read
    // the same text forever, so the remainder is set to empty instead.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // written in text mode on Windows
    // Blank and comment lines count too, so the number in an error matches what an editor shows.
    ++number;
    if (auto r = parseLine(line, config); !r) {
      return fail("line " + std::to_string(number) + ": " + r.error().text);
    }
  }
  return config;
}

std::string hex(unsigned long value) {
  // Room for "0x", the 16 digits of a 64-bit value and the terminator, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

std::string mechanismName(CK_MECHANISM_TYPE mechanism) { return nameOf(kMechanisms, mechanism); }
std::string mgfName(CK_RSA_PKCS_MGF_TYPE mgf) { return nameOf(kMgfs, mgf); }
std::string attributeName(CK_ATTRIBUTE_TYPE type) { return nameOf(kAttributes, type); }
std::string objectClassName(CK_OBJECT_CLASS cls) { return nameOf(kObjectClasses, cls); }
std::string keyTypeName(CK_KEY_TYPE type) { return nameOf(kKeyTypes, type); }
std::string certificateTypeName(CK_CERTIFICATE_TYPE type) {
  return nameOf(kCertificateTypes, type);
}
std::string userTypeName(CK_USER_TYPE user) { return nameOf(kUserTypes, user); }
std::string sessionStateName(CK_STATE state) { return nameOf(kSessionStates, state); }

}  // namespace varlow::shim

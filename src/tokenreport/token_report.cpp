#include "tokenreport/token_report.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/c_ptr.hpp"
#include "base/deadline.hpp"
#include "base/openssl_ptr.hpp"
#include "bridge/destination.hpp"
#include "bridge/module_path.hpp"
#include "bridge/read_operation.hpp"
#include "bridge/records.hpp"
#include "bridge/run.hpp"
#include "build_version.hpp"
#include "credential/chain.hpp"
#include "credential/pin_vault.hpp"
#include "credential/token_signer.hpp"
#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/survey.hpp"
#include "tokenclient/text.hpp"
#include "tokenreport/probe.hpp"
#include "transport/certificate_text.hpp"

namespace varlow::tokenreport {
namespace {

// The whole look at the token may take this long, as a bridge run with a short request would.
constexpr std::chrono::seconds kReportTime{60};

// The system and processor the programs were compiled for.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
constexpr std::string_view kTargetPlatform = "Windows x64";
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
constexpr std::string_view kTargetPlatform = "Windows ARM64";
#elif defined(_WIN32)
// _WIN32 is defined for 64-bit Windows targets too, so this bare test has to follow the two above;
// placed first, it would label x64 and ARM64 builds as x86.
constexpr std::string_view kTargetPlatform = "Windows x86";
#elif defined(__linux__) && defined(__x86_64__)
constexpr std::string_view kTargetPlatform = "Linux x86_64";
#elif defined(__linux__) && defined(__aarch64__)
constexpr std::string_view kTargetPlatform = "Linux aarch64";
#elif defined(__linux__)
constexpr std::string_view kTargetPlatform = "Linux";
#else
constexpr std::string_view kTargetPlatform = "an unnamed system";
#endif

// The two fields are bytes; std::to_string widens them to int, so they come out as decimal numbers
// and not as characters. Major 2 and minor 40 give "2.40".
std::string version(const CK_VERSION& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// X509_get0_pubkey returns null when it cannot decode the certificate's key, and that shows as
// "?". A key that OpenSSL reads but that has no case here shows as "other".
std::string keyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "?";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_DSA: return "DSA";
    default: return "other";
  }
}

// The switch has no default label, so a compiler that checks enum switches can warn when an
// Eligibility value is added without a text. The return after it serves values outside the
// enumerators.
std::string reasonText(Eligibility eligibility) {
  switch (eligibility) {
    case Eligibility::kEligible: return "";
    case Eligibility::kCertificateAuthority: return "CA certificate";
    case Eligibility::kNotYetValid: return "not yet valid";
    case Eligibility::kExpired: return "expired";
    case Eligibility::kValidityUnreadable: return "validity unreadable";
  }
  return "";
}

CertificateFacts describe(const TokenCertificate& entry, const WallClock& now) {
  // The names, times and key read below are internal pointers of the certificate: they stay owned
  // by it, must not be freed, and are turned into plain values before this returns.
  const X509* certificate = entry.certificate.get();
  CertificateFacts facts;
  facts.label = entry.object.label;
  facts.id = hexBytes(entry.object.id);
  facts.subject = renderName(X509_get_subject_name(certificate));
  facts.issuer = renderName(X509_get_issuer_name(certificate));
  facts.serial = serialText(certificate);
  facts.notBefore = isoTime(X509_get0_notBefore(certificate));
  facts.notAfter = isoTime(X509_get0_notAfter(certificate));
  const EVP_PKEY* key = X509_get0_pubkey(certificate);
  facts.keyType = keyTypeName(key);
  // 0 bits goes together with the type "?" for a key that could not be read.
  facts.keyBits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
  facts.thumbprint = certificateThumbprint(certificate);
  // The clock is the one selectCertificate is given later, so the list and the choice judge
  // validity by the same source of time.
  Eligibility eligibility = certificateEligibility(certificate, now);
  facts.eligible = eligibility == Eligibility::kEligible;
  facts.ineligibleReason = reasonText(eligibility);
  return facts;
}

// Second owners of the same certificates (up-referenced), for the bridge's functions that take
// their list whole.
std::vector<TokenCertificate> share(const std::vector<TokenCertificate>& certificates) {
  std::vector<TokenCertificate> copy;
  for (const TokenCertificate& entry : certificates) {
    // The new entry points to the same X509 as the old one. chooseCertificate relies on this when
    // it finds the chosen certificate by comparing pointers; a real duplicate would never compare
    // equal.
    copy.push_back(TokenCertificate{entry.object, upRef(entry.certificate.get())});
  }
  return copy;
}

// {1, 3} becomes "#1 and #3", and an empty list an empty string.
std::string numbers(const std::vector<int>& list) {
  std::string text;
  for (int n : list) text += (text.empty() ? "#" : " and #") + std::to_string(n);
  return text;
}

// Why the selection came out as it did, beyond the bridge's own two texts.
void explainSelection(Report& report, const std::string& normalized) {
  // Both lists hold certificate numbers as the report shows them, counted from 1; hence the i + 1
  // when filling them and the - 1 when indexing back.
  std::vector<int> matching;  // eligible and matching
  std::vector<int> ineligible_matching;
  for (std::size_t i = 0; i < report.certificates.size(); ++i) {
    const CertificateFacts& c = report.certificates[i];
    // An empty thumbprint matches each certificate. Otherwise the comparison is exact, so the
    // caller must pass the normalised form.
    bool matches = normalized.empty() || c.thumbprint == normalized;
    if (!matches) continue;
    (c.eligible ? matching : ineligible_matching).push_back(static_cast<int>(i + 1));
  }
  // Numbers start at 1, so 0 means that nothing was chosen. chooseCertificate has to set this
  // field before it calls here.
  if (report.chosen != 0) {
    report.selectionReason = normalized.empty()
                                 ? "the only eligible certificate (no thumbprint given)"
                                 : "eligible, and its SHA-1 thumbprint is the one given";
    return;
  }
  // The causes are tried from the most specific to the least: several candidates, then a match
  // that is not eligible, then a thumbprint of the wrong length, then no match. Without a
  // thumbprint all certificates match, so naming one ineligible certificate would say little and
  // the last text is used instead.
  if (matching.size() > 1) {
    report.selectionReason = "certificates " + numbers(matching) + " are eligible and match";
  } else if (!ineligible_matching.empty() && !normalized.empty()) {
    const CertificateFacts& c = report.certificates[ineligible_matching.front() - 1];
    report.selectionReason = "certificate #" + std::to_string(ineligible_matching.front()) +
                             " has this thumbprint but is not eligible: " + c.ineligibleReason;
  } else if (!normalized.empty() && normalized.size() != 40) {
    // A SHA-1 digest has 20 bytes, written as 40 hexadecimal digits. For "ab:cd" the colon is gone
    // by now and the text says 4 characters.
    report.selectionReason = "without spaces and colons the thumbprint has " +
                             std::to_string(normalized.size()) +
                             " characters; it needs 40 hexadecimal digits";
  } else if (!normalized.empty()) {
    report.selectionReason = "no certificate on the token has this thumbprint";
  } else {
    report.selectionReason = "no eligible certificate on the token";
  }
}

// An empty stage marks a finding that is not a failed stage of the bridge; takePin records one
// when it holds the PIN back.
void problem(Report& report, std::string_view stage, std::string text) {
  report.problems.push_back(Problem{std::string(stage), std::move(text)});
}

// The options that are a word alone, and those that take a value (as the next argument or
// after '=').
struct Switch {
  std::string_view name;
  // A pointer to member lets parseArguments set the right flag from the table row, without a
  // branch for each option. Two names may share a field, as --help and -h do.
  bool Options::*field;
};
constexpr Switch kSwitches[] = {
    {"--help", &Options::help},
    {"-h", &Options::help},
    {"--version", &Options::version},
    {"--json", &Options::json},
    {"--pin-stdin", &Options::pinStdin},
    {"--prove", &Options::prove},
    {"--allow-final-try", &Options::allowFinalTry},
};
struct Valued {
  std::string_view name;
  // The optional keeps "not given" apart from "given but empty", which parseArguments accepts as a
  // value.
  std::optional<std::string> Options::*field;
};
constexpr Valued kValued[] = {{"--thumbprint", &Options::thumbprint}, {"--probe", &Options::probe}};

}  // namespace

// Goes through the arguments once and checks the combinations only afterwards, so the order of
// options does not matter. An unknown option or a missing value fails at once, even beside --help.
// A repeated option with a value keeps the last one.
Result<Options> parseArguments(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The whole argument must equal the name, so "--json=1" is no switch and ends as an unknown
    // option.
    const auto is_switch = std::ranges::find(kSwitches, arg, &Switch::name);
    if (is_switch != std::end(kSwitches)) {
      options.*is_switch->field = true;
      continue;
    }
    // A longer argument counts only when '=' comes right after the name. "--thumbprintAB" begins
    // with a known name but is refused.
    const auto valued = std::ranges::find_if(kValued, [arg](const Valued& option) {
      return arg == option.name ||
             (arg.starts_with(option.name) && arg.substr(option.name.size()).starts_with('='));
    });
    if (valued == std::end(kValued)) return fail("unknown option " + quotedEscaped(arg));
    // Being longer than the name implies the '=' form here, and the + 1 skips that sign.
    // "--thumbprint=" therefore stores an empty string and is no error.
    if (arg.size() > valued->name.size()) {
      options.*valued->field = std::string(arg.substr(valued->name.size() + 1));
    } else if (i + 1 == args.size()) {
      return fail(std::string(valued->name) + " needs a value");
    } else {
      // The next argument is taken as it stands, even if it looks like an option: "--thumbprint
      // --json" stores "--json". Advancing i keeps the loop from reading it again.
      options.*valued->field = std::string(args[++i]);
    }
  }
  // Must come before the combination rules, so that "--prove --help" shows the help and not an
  // error.
  if (options.help || options.version) return options;
  // Checked before --probe switches prove on; the other way round, a lone --probe would be
  // answered with the message about --prove.
  if (options.prove && !options.pinStdin) return fail("--prove needs --pin-stdin");
  if (options.probe && !options.pinStdin) return fail("--probe needs --pin-stdin");
  // The bridge proves the key before any network traffic; so does the probe.
  if (options.probe) options.prove = true;
  if (options.allowFinalTry && !options.pinStdin)
    return fail("--allow-final-try needs --pin-stdin");
  return options;
}

// VARLOW_REPORT_PROGRAM has to be a string literal, because it is joined to its neighbours at
// compile time. The options are written out by hand and not taken from kSwitches and kValued, so a
// new table row needs its line here too.
std::string usageText() {
  // The program's name comes from its build.
  return "Usage: " VARLOW_REPORT_PROGRAM R"( [options]

Looks at the PKCS#11 module and the token as varlow-a3-bridge would, with its own code and
rules, and says what would stop a bridge run. The module is the one the bridge uses:
VARLOW_A3_PKCS11_LIB, else %WINDIR%\System32\aetpkss1.dll.

Without --pin-stdin nothing is presented to the token: the report shows the module, the slots
and their PIN state, the exactly-one-token rule, the certificates readable without login and
the certificate the bridge would choose.

Options:
  --thumbprint HEX   the certificate_thumbprint the application sends (spaces and colons
                     allowed); without it, the choice the bridge makes for an empty one
  --pin-stdin        read the PIN from standard input, to its end (one trailing line feed is
                     removed), and log in once, as the bridge does; then the private keys are
                     listed too. Never give the PIN as an argument
  --prove            with --pin-stdin: the bridge's key proof for the chosen certificate (one
                     signature on the token)
  --allow-final-try  with --pin-stdin: log in even when the token reports the user PIN locked
                     or on its final try (otherwise no login is made then)
  --probe URL        with --pin-stdin: after the key proof, the handshake and GET of the
                     bridge's "test" request to URL (https, port 443, not this machine), and
                     what the server asked for, what we sent and why, and a verdict
  --json             one JSON document instead of the terminal report
  --version          the version of this program and of varlow-a3-bridge, the OpenSSL they
                     use and the system they were built for
  -h, --help         this text

Exit status: 0 when nothing found would stop the bridge, 1 when something would (the report
names the bridge's stage and text), 2 for a usage error.
)";
}

std::string versionText() {
  std::string text;
  for (std::string_view program : {build::kBridgeProgram, build::kReportProgram}) {
    text += std::string(program) + " " + std::string(build::kVersion) + "\n";
  }
  // The library's own words, such as "OpenSSL 3.0.17 1 Jul 2025": the one in use, which on
  // Linux is the system's shared library and on Windows the one built into the programs.
  text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  text += "built for " + std::string(kTargetPlatform) + "\n";
  return text;
}

SecretBuffer pinFromInput(SecretBuffer input) {
  std::size_t size = input.size();
  std::string_view text = input.view();
  // The two-byte ending is tested first because such text also ends with a line feed; the other
  // order would leave the carriage return in the PIN. "1234\r\n" has 6 bytes and keeps 4, while
  // "1234\n\n" keeps its first line feed.
  if (text.ends_with("\r\n")) {
    size -= 2;
  } else if (text.ends_with("\n")) {
    size -= 1;
  }
  return SecretBuffer::copyOf(input.bytes().first(size));
}

namespace {

// What the steps of examineToken hand on to each other.
struct Examination {
  // Options and clock are held by reference, so the caller's objects must outlive the Examination.
  Examination(const Options& o, const WallClock& n) : options(o), now(n) {}

  const Options& options;
  const WallClock& now;
  Report report;
  Deadline deadline = Deadline::after(kReportTime);
  std::shared_ptr<PinVault> vault;
  // The module as the survey left it, loaded and initialised, until the client takes it over.
  std::optional<ModuleSurvey> survey;
  std::unique_ptr<TokenClient> client;
  CertificateEnumeration enumeration;
  bool loggedIn = false;
  std::optional<Selection> selection;
  std::optional<RequestUrl> probe;  // the URL to probe, as the bridge's check returned it
};

// A destination the bridge would refuse ends the report before the token is touched.
bool destinationAllowed(Examination& run) {
  // Without a URL run.probe stays empty, which proveKey later takes as no probe wanted.
  if (!run.options.probe) return true;
  auto allowed = validateDestination(*run.options.probe);
  if (!allowed) {
    problem(run.report, stage::kUrl, allowed.error().text);
    return false;
  }
  run.probe = std::move(*allowed);
  return true;
}

// The module as the bridge finds it, its token-present and empty slots, and the one-token rule.
bool surveyToken(Examination& run) {
  Report& report = run.report;
  auto configured = platform::getEnvironment("VARLOW_A3_PKCS11_LIB");
  report.modulePathSource = configured && !configured->empty() ? "VARLOW_A3_PKCS11_LIB" : "WINDIR";
  report.modulePath = modulePath();
  report.moduleExists = platform::pathExists(report.modulePath);
  if (!report.moduleExists) {
    problem(report, stage::kModule, std::string(message::kModuleMissing));
    return false;
  }

  auto survey = surveyModule(report.modulePath, run.deadline);
  if (!survey) {
    report.moduleError = survey.error().text;
    problem(report, stage::kOpenModule, safeErr(survey.error()));
    return false;
  }
  report.module = ModuleFacts{survey->path,
                              trimPadding(survey->info.manufacturerID),
                              trimPadding(survey->info.libraryDescription),
                              version(survey->info.libraryVersion),
                              version(survey->info.cryptokiVersion),
                              version(survey->interfaceVersion)};
  for (const TokenSlot& token : survey->tokens) {
    const CK_TOKEN_INFO& info = token.tokenInfo;
    report.slots.push_back(SlotFacts{
        token.id, trimPadding(token.slotInfo.slotDescription), token.label(),
        trimPadding(info.manufacturerID), trimPadding(info.model), trimPadding(info.serialNumber),
        token.initialized(), (info.flags & CKF_USER_PIN_INITIALIZED) != 0,
        (info.flags & CKF_USER_PIN_COUNT_LOW) != 0, (info.flags & CKF_USER_PIN_FINAL_TRY) != 0,
        (info.flags & CKF_USER_PIN_LOCKED) != 0, (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0});
  }
  for (const auto& [id, info] : survey->emptySlots) {
    SlotFacts empty;
    empty.slotId = id;
    empty.slotDescription = trimPadding(info.slotDescription);
    report.emptySlots.push_back(std::move(empty));
  }
  report.tokenRuleChecked = true;
  // Among several initialised tokens the bridge takes the one holding the thumbprint's
  // certificate; the client's open finds it, as in the bridge.
  const bool picks =
      survey->severalTokens && !normalize(run.options.thumbprint.value_or("")).empty();
  if (survey->choice && !picks) {
    report.tokenRuleError = survey->choice->text;
    problem(report, stage::kOpenModule, safeErr(*survey->choice));
    return false;
  }
  report.tokenPickedByCertificate = picks;
  report.chosenSlot = survey->chosen;
  run.survey = std::move(*survey);
  return true;
}

// The PIN goes into the bridge's vault only when it may be presented at all; `pin` is zeroed
// either way.
void takePin(Examination& run, SecretBuffer pin) {
  Report& report = run.report;
  // The PIN state of the token the bridge would choose (modules list their uninitialised tokens
  // too). When the certificate is still to pick one of several, any of them on its final try or
  // locked holds the PIN back: the token is not known before the open.
  SlotFacts token;
  for (const SlotFacts& s : report.slots) {
    if (report.chosenSlot ? s.slotId == *report.chosenSlot : s.tokenInitialized) {
      token.userPinLocked |= s.userPinLocked;
      token.userPinFinalTry |= s.userPinFinalTry;
    }
  }
  if (run.options.pinStdin) {
    if (!pinLengthAccepted(pin.size())) {
      report.login = "skipped";
      report.loginNote = "the PIN read has " + std::to_string(pin.size()) +
                         " bytes; the bridge presents only PINs of 4 to 32 bytes";
      problem(report, stage::kPin, std::string(message::kPinInvalid));
    } else if ((token.userPinLocked || token.userPinFinalTry) && !run.options.allowFinalTry) {
      report.login = "skipped";
      report.loginNote = std::string("the token reports the user PIN ") +
                         (token.userPinLocked ? "locked" : "on its final try") +
                         "; nothing was presented (--allow-final-try logs in anyway)";
      problem(report, "", *report.loginNote);
    } else {
      run.vault = std::make_shared<PinVault>(std::move(pin));
    }
  }
  pin.wipe();
  if (token.userPinLocked && !run.vault) {
    problem(report, stage::kCertificates,
            "the token reports the user PIN locked: the bridge's login would fail");
  }
}

// The bridge's token client, logging in through the vault when there is one.
bool openClient(Examination& run) {
  OpenSettings settings;
  settings.modulePath = run.report.modulePath;
  settings.login = run.vault != nullptr;
  if (run.vault) {
    settings.pinSupplier = [vault = run.vault](const Deadline&, const PinRequest&) {
      return vault->supplyPIN();
    };
  }
  if (run.report.tokenPickedByCertificate) {
    settings.certificateWanted = [thumbprint = normalize(*run.options.thumbprint),
                                  now = run.now](const X509* certificate) {
      return certificateMatches(certificate, thumbprint, now);
    };
  }
  // The module the survey initialised goes on serving: a second C_Initialize would cost a card
  // stack its start-up time again.
  auto opened = TokenClient::open(run.deadline, settings, std::move(*run.survey));
  run.survey.reset();
  if (!opened) {
    if (run.report.tokenPickedByCertificate) run.report.tokenRuleError = opened.error().text;
    problem(run.report, stage::kOpenModule, safeErr(opened.error()));
    return false;
  }
  run.client = std::move(*opened);
  run.report.chosenSlot = run.client->slotId();
  return true;
}

// The first token operation, which logs in when there is a PIN.
void listCertificates(Examination& run) {
  Report& report = run.report;
  run.enumeration = run.client->enumerateCertificates(run.deadline);
  const CertificateEnumeration& enumeration = run.enumeration;
  if (run.vault) {
    // The login counts as done only after exactly one attempt that was not refused. With no
    // attempt the operation failed before the PIN was asked for, which is reported as failed too.
    // An enumeration error alone is no proof of a failed login, as it can also come later.
    run.loggedIn = run.vault->loginAttempts() == 1 && !run.client->loginRefusal();
    report.login = run.loggedIn ? "done" : "failed";
    if (!run.loggedIn && enumeration.error) report.loginNote = enumeration.error->text;
  }
  report.certificatesListed = true;
  report.certificatesAfterLogin = run.loggedIn;
  // Certificates read before an error are still described; chooseCertificate decides whether that
  // error is a problem.
  for (const TokenCertificate& entry : enumeration.certificates) {
    report.certificates.push_back(describe(entry, run.now));
  }
  if (enumeration.error) report.certificatesError = enumeration.error->text;
}

// The bridge's acceptance of the enumeration and its choice for the thumbprint, explained.
void chooseCertificate(Examination& run) {
  Report& report = run.report;
  const auto& certificates = run.enumeration.certificates;
  // acceptEnumeration takes the list whole, while run.enumeration is still needed for the
  // numbering below and in listKeys, so it gets a shared copy.
  auto accepted =
      acceptEnumeration(CertificateEnumeration{share(certificates), run.enumeration.error});
  if (!accepted) {
    problem(report, stage::kCertificates, safeErr(accepted.error()));
    return;
  }
  report.selectionChecked = true;
  // A thumbprint that was not given and an empty one are treated alike from here on.
  report.thumbprint = normalize(run.options.thumbprint.value_or(""));
  auto chosen = selectCertificate(std::move(*accepted), report.thumbprint, run.now);
  if (chosen) {
    run.selection = std::move(*chosen);
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      // Works because the accepted list shares its X509 objects with run.enumeration.
      if (certificates[i].certificate.get() == run.selection->leaf) {
        report.chosen = static_cast<int>(i + 1);
      }
    }
  } else {
    report.selectionError = chosen.error().text;
    problem(report, stage::kCertificate, chosen.error().text);
  }
  explainSelection(report, report.thumbprint);
}

// The private keys, the certificates that share their CKA_ID, and the proof's candidates.
void listKeys(Examination& run) {
  Report& report = run.report;
  auto keys = run.client->findPrivateKeys(run.deadline);
  report.keysListed = true;
  if (!keys) {
    report.keysError = keys.error().text;
    problem(report, stage::kPrivateKey,
            safeErr(wrap("busca de chaves privadas", std::move(keys.error()))));
    return;
  }
  const auto& certificates = run.enumeration.certificates;
  for (const TokenObject& key : *keys) {
    KeyFacts facts{key.label,           hexBytes(key.id),      key.algorithm, key.modulusBits, {},
                   /*candidate=*/false, key.alwaysAuthenticate};
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      const std::vector<std::uint8_t>& id = certificates[i].object.id;
      if (!key.id.empty() && id == key.id) facts.certificates.push_back(static_cast<int>(i + 1));
    }
    report.keys.push_back(std::move(facts));
  }
  if (!run.selection) return;
  auto candidates = proofCandidates(*keys, run.selection->object.id);
  if (!candidates) {
    report.candidatesError = candidates.error().text;
    problem(report, stage::kPrivateKey, candidates.error().text);
    return;
  }
  for (const TokenObject& candidate : *candidates) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if ((*keys)[i].handle == candidate.handle) report.keys[i].candidate = true;
    }
  }
  // The proof signs with the first candidate before any other: when that key wants its PIN for
  // every signature, the bridge's proof fails with this text before the token signs anything.
  // With --prove the proof itself says so.
  const TokenObject& first = candidates->front();
  if (first.alwaysAuthenticate && !run.options.prove) {
    problem(report, stage::kPrivateKey,
            safeErr(wrap(kProofSignatureFailed, keyNeedsPinPerSignature(first))));
  }
}

// The bridge's key proof, and after it the probe of the server when one was asked for.
void proveKey(Examination& run) {
  Report& report = run.report;
  const Options& options = run.options;
  // The problem behind a missing selection or a failed key search is already in the report, so the
  // proof is left out silently.
  if (!options.prove || !run.selection || report.candidatesError || report.keysError) return;
  const Selection& selection = *run.selection;
  auto signer = findVerifiedSigner(run.deadline, *run.client, X509_get0_pubkey(selection.leaf),
                                   selection.object.id);
  if (!signer) {
    report.proof = "failed";
    report.proofText = safeErr(signer.error());
    problem(report, stage::kPrivateKey, *report.proofText);
    return;
  }
  report.proof = "proven";
  // The label is text from the token, so it is quoted and escaped before it goes into the report.
  report.proofText = "key " + quotedEscaped(signer->key().label) + " (CKA_ID " +
                     hexBytes(signer->key().id) + ") matches certificate #" +
                     std::to_string(report.chosen);
  // Reached only with a proven key, as the probe needs the signer for its handshake.
  if (run.probe) {
    report.probe = probeServer(*run.probe, selection, *signer);
    if (report.probe->error) problem(report, stage::kTlsProbe, *report.probe->error);
  }
}

}  // namespace

Report examineToken(const Options& options, SecretBuffer pin, const WallClock& now) {
  Examination run{options, now};
  // The destination comes first, so a refused URL means that the module is not even loaded.
  if (!destinationAllowed(run) || !surveyToken(run)) {
    // takePin, which otherwise zeroes the PIN, is not reached on this path.
    pin.wipe();
    return std::move(run.report);
  }
  takePin(run, std::move(pin));
  if (openClient(run)) {
    listCertificates(run);
    chooseCertificate(run);
    // PKCS#11 shows private objects only to a logged-in session, so without a login the key search
    // would say nothing useful.
    if (run.loggedIn) {
      listKeys(run);
      proveKey(run);
    }
    // As in the bridge: the client is closed first, then the PIN zeroed.
    (void)run.client->close();
  }
  // Outside the block above, so the PIN is also zeroed when the client could not be opened.
  if (run.vault) run.vault->wipePIN();
  return std::move(run.report);
}

}  // namespace varlow::tokenreport

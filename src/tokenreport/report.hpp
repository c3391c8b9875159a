#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/trace.hpp"

namespace varlow::tokenreport {

// What the token report program found, as plain text values ready to print: the same facts feed the
// terminal report and the JSON document. An empty optional means the step was not reached.

struct ModuleFacts {
  std::string canonicalPath;
  std::string manufacturer;
  std::string description;
  std::string libraryVersion;    // "2.6"
  std::string cryptokiVersion;   // as C_GetInfo reports it
  std::string interfaceVersion;  // the function list in use
};

struct SlotFacts {
  unsigned long slotId = 0;
  std::string slotDescription;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  bool tokenInitialized = false;  // CKF_TOKEN_INITIALIZED: only such a token can be chosen
  bool userPinInitialized = false;
  bool userPinCountLow = false;
  bool userPinFinalTry = false;
  bool userPinLocked = false;
  bool userPinToBeChanged = false;
};

struct CertificateFacts {
  std::string label;
  std::string id;  // CKA_ID in lower-case hexadecimal, empty when absent
  std::string subject;
  std::string issuer;
  std::string serial;     // upper-case hexadecimal
  std::string notBefore;  // ISO 8601, UTC
  std::string notAfter;
  std::string keyType;  // "RSA", "EC", ...
  int keyBits = 0;
  std::string thumbprint;  // 40 upper-case hexadecimal digits
  bool eligible = false;
  std::string ineligibleReason;  // empty when eligible
};

struct KeyFacts {
  std::string label;
  std::string id;
  std::string keyType;  // "rsa", "ec", ... as the token client names it
  unsigned long modulusBits = 0;
  std::vector<int> certificates;    // 1-based numbers of certificates with the same CKA_ID
  bool candidate = false;           // the bridge's proof would try this key
  bool alwaysAuthenticate = false;  // CKA_ALWAYS_AUTHENTICATE: the bridge will not sign with it
};

// One event of the probe's trace, as the bridge's trace makes it.
struct ProbeEvent {
  trace::Name name;
  trace::Outcome outcome;
  std::string text;
};

// What the probe saw of the server, in the order it happened, and what it makes of it.
struct ProbeFacts {
  std::string url;  // as the trace shows it: without its query
  std::vector<ProbeEvent> events;
  int status = 0;                    // 0: no answer
  std::string tlsVersion;            // "0x303"
  std::optional<std::string> error;  // the bridge's text for the request's failure
  // "answered", "not_asked", "withheld", "refused", "renegotiation_refused", "untrusted",
  // "failed"
  std::string verdict;
  std::string verdictText;  // one line saying it
};

// One finding that would stop the bridge (with the stage it would report) or that stopped this
// program from looking further (no stage).
struct Problem {
  std::string stage;
  std::string text;
};

struct Report {
  // Module path and presence.
  std::string modulePath;
  std::string modulePathSource;  // "VARLOW_A3_PKCS11_LIB" or "WINDIR"
  bool moduleExists = false;
  std::optional<ModuleFacts> module;
  std::optional<std::string> moduleError;  // loading or discovery failed

  // Token-present slots and the exactly-one-token rule.
  std::vector<SlotFacts> slots;
  std::vector<SlotFacts> emptySlots;  // slots without a token: only slotId and slotDescription
  std::optional<std::string> tokenRuleError;  // set: the rule refuses (with the bridge's text)
  bool tokenRuleChecked = false;
  // Several initialised tokens and a thumbprint: the token holding that certificate, read
  // without login, is the one (as the bridge picks it); `chosenSlot` is set once it was found.
  bool tokenPickedByCertificate = false;
  std::optional<unsigned long> chosenSlot;

  // Login: "not requested" (no --pin-stdin), "skipped", "done", "failed".
  std::string login = "not requested";
  std::optional<std::string> loginNote;

  // Certificates; `certificatesAfterLogin` tells which objects could be seen.
  bool certificatesListed = false;
  bool certificatesAfterLogin = false;
  std::vector<CertificateFacts> certificates;
  std::optional<std::string> certificatesError;  // the enumeration's error or recorded problems

  // The selection for the thumbprint (normalised; empty: none given).
  bool selectionChecked = false;
  std::string thumbprint;
  int chosen = 0;                             // 1-based, 0 when refused
  std::optional<std::string> selectionError;  // the bridge's refusal text
  std::string selectionReason;

  // Private keys and the proof (after login only).
  bool keysListed = false;
  std::vector<KeyFacts> keys;
  std::optional<std::string> keysError;
  std::optional<std::string> candidatesError;
  std::string proof = "not run";  // "not run", "proven", "failed"
  std::optional<std::string> proofText;

  // The network probe (--probe), after a successful proof.
  std::optional<ProbeFacts> probe;

  std::vector<Problem> problems;

  // Exit status 0 when nothing would stop the bridge, 1 otherwise.
  bool ok() const { return problems.empty(); }
  // The first stage that would stop the bridge, empty when none.
  std::string stage() const;
};

// The terminal form: aligned blocks and tables, problems marked with "!" at the line's start.
std::string formatText(const Report& report);
// One JSON document, followed by a line feed.
std::string formatJson(const Report& report);

}  // namespace varlow::tokenreport

/*
 * Carries events from the code that makes them to one process-wide sink, and turns them into
 * single lines of text. event() hands a sink the raw name, outcome and text; a sink that wants the
 * printed form calls line(), which goes through shown() and escaped(). Installing, uninstalling
 * and writing share one mutex, which guards the start time and keeps a sink from being removed in
 * the middle of a write. The tables of names, words and rows are constant and are tied to the
 * enumerations by position.
 */
#include "base/trace.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace varlow::trace {
namespace {

std::atomic<Sink*> current{nullptr};
// Plain, not atomic: it is read and written only with `writing` held.
std::chrono::steady_clock::time_point origin;
// One event at a time reaches the sink, whole.
std::mutex writing;

using enum Outcome;
// These lists need static storage because the rows of kTable keep spans over them. They document
// what a name may carry; event() does not check an outcome against them.
constexpr Outcome kNoteOnly[] = {kNote};
constexpr Outcome kSteps[] = {kBegin, kOk, kFailed};
constexpr Outcome kSigns[] = {kNote, kOk, kFailed};
constexpr Outcome kNoteOrFailed[] = {kNote, kFailed};
constexpr Outcome kOkOrFailed[] = {kOk, kFailed};
constexpr Outcome kDirections[] = {kSent, kReceived};
constexpr Outcome kMessages[] = {kSent, kReceived, kFailed};
constexpr Outcome kCertificateDecision[] = {kSent, kWithheld};
constexpr Outcome kRenegotiations[] = {kNote, kRefused};
constexpr Outcome kTraceItself[] = {kCut, kEnd};

// The documentation's table of events, in the order they happen.
constexpr EventRow kTable[] = {
    {Name::kStart, kNoteOnly, "the program, its version and OpenSSL's"},
    {Name::kStep, kSteps,
     "each step of the run (`read_operation`, `open_token`, `choose_certificate`, `prove_key`, "
     "`build_client`, `preflight`, `request`): `begin`, then `ok` or `failed` with its duration"},
    {Name::kModule, kNoteOnly, "the module's path, manufacturer, description and versions"},
    {Name::kSlot, kNoteOnly, "each token-present slot; `chosen` marks the one used"},
    {Name::kMechanisms, kNoteOnly,
     "whether the chosen token signs with CKM_RSA_PKCS and CKM_RSA_PKCS_PSS"},
    {Name::kCertificate, kNoteOnly,
     "the certificate chosen: subject, issuer, serial, validity, thumbprint"},
    {Name::kChain, kNoteOnly, "each certificate of the chain sent, leaf first"},
    {Name::kSign, kSigns,
     "the key proof's candidates, then each token signature, `ok` or `failed` (with the token's "
     "answer), with its padding, hash, key CKA_ID and duration"},
    {Name::kRequest, kNoteOrFailed,
     "the method and URL (the query left out, only its size), the sizes of head and body; "
     "`failed` when the request could not be sent whole"},
    {Name::kConnect, kSteps,
     "`begin` with the host and port; `failed` for each address attempt that failed and why, "
     "and when none worked; `ok` with the address connected to"},
    {Name::kHandshake, kMessages,
     "each TLS handshake message `sent` or `received`, with its size; `failed` with the "
     "connection's error when the handshake fails"},
    {Name::kServerCertificate, kNoteOnly,
     "the server's chain as received: subject, issuer, serial, validity"},
    {Name::kVerify, kOkOrFailed, "the verdict on the server's chain: `ok`, or `failed` with why"},
    {Name::kCertificateRequest, kNoteOnly,
     "what the server's CertificateRequest names: certificate types, signature schemes, CA "
     "names"},
    {Name::kClientCertificate, kCertificateDecision,
     "`sent` (the chain's length and the CertificateVerify scheme) or `withheld` and the "
     "condition our certificate did not meet"},
    {Name::kAlert, kDirections, "a TLS alert `sent` or `received`: its level and description"},
    {Name::kRenegotiation, kRenegotiations,
     "the server asked to renegotiate (a full handshake follows); `refused` when it asked a "
     "second time"},
    {Name::kTls, kNoteOnly, "the version and cipher suite of a finished handshake"},
    {Name::kStatus, kNoteOrFailed,
     "the response's status; `failed` when no response head arrived, and why"},
    {Name::kHeaders, kNoteOnly, "how many header fields the response has, and their names"},
    {Name::kResponse, kOkOrFailed,
     "the run's outcome: `ok` with the status and the body's size, or `failed` with the stage"},
    {Name::kTrace, kTraceItself,
     "`cut` once the trace reached its size limit (later events are left out); `end`, the last "
     "line, with how many events were left out"},
};

// Indexed by the value of Name, so an entry must sit at its enumerator's position. The assertions
// below compare only the counts: two swapped entries would still compile.
constexpr std::string_view kNames[] = {
    "start",
    "step",
    "module",
    "slot",
    "mechanisms",
    "certificate",
    "chain",
    "sign",
    "request",
    "connect",
    "handshake",
    "server_certificate",
    "verify",
    "certificate_request",
    "client_certificate",
    "alert",
    "renegotiation",
    "tls",
    "status",
    "headers",
    "response",
    "trace",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Name::kTrace) + 1);
static_assert(std::size(kTable) == std::size(kNames));

// Indexed by the value of Outcome. The empty first entry belongs to kNote, which shown() and
// eventTableMarkdown() handle before they would print a word.
constexpr std::string_view kWords[] = {"",         "begin",    "ok",      "failed", "sent",
                                       "received", "withheld", "refused", "cut",    "end"};
static_assert(std::size(kWords) == static_cast<std::size_t>(Outcome::kEnd) + 1);

// The characters that would break a line or reorder what is shown around them: C1 controls,
// the line and paragraph separators, and the bidirectional marks, embeddings, overrides and
// isolates.
bool unsafeCodePoint(char32_t c) {
  // U+200B to U+200D lie just below the marks tested here and pass, since they reorder nothing.
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0.
std::size_t decodeOne(std::string_view text, char32_t& code_point) {
  // `text` must not be empty, as the lead byte is read without a check. The cast keeps bytes from
  // 0x80 up from turning negative where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  // `least` is the smallest value that needs this length, for the overlong test at the end.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence that was cut
  // short.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 ae goes from 0x2 to 0x80 to 0x202e.
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // Well-formed bits can still be invalid: e0 80 80 gives 0, below 0x800; ed a0 80 gives the
  // surrogate 0xd800; f4 90 80 80 gives 0x110000, past the last code point.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code_point = value;
  return length;
}

}  // namespace

std::string_view nameText(Name name) { return kNames[static_cast<std::size_t>(name)]; }
std::string_view word(Outcome outcome) { return kWords[static_cast<std::size_t>(outcome)]; }

std::span<const EventRow> eventTable() { return kTable; }

std::string eventTableMarkdown() {
  std::string out = "| event | words | what it says |\n|---|---|---|\n";
  for (const EventRow& row : kTable) {
    std::string words;
    for (Outcome outcome : row.outcomes) {
      // A name that carries only kNote therefore gets an empty middle cell, while verify gets
      // "`ok`, `failed`".
      if (outcome == Outcome::kNote) continue;
      words += (words.empty() ? "`" : ", `") + std::string(word(outcome)) + "`";
    }
    // `says` is pasted in as it stands, so a vertical bar or a line feed in a row's text would
    // break the Markdown table.
    out += "| `" + std::string(nameText(row.name)) + "` | " + (words.empty() ? "" : words) + " | " +
           std::string(row.says) + " |\n";
  }
  return out;
}

Installed::Installed(Sink& sink) {
  std::lock_guard lock(writing);
  origin = std::chrono::steady_clock::now();
  // The sink replaced here comes back in the destructor, so nested Installed objects must end in
  // the reverse order of their creation.
  previous_ = current.exchange(&sink);
}

Installed::~Installed() {
  std::lock_guard lock(writing);
  current.store(previous_);
}

// Relaxed is enough because the answer is only a hint: event() loads the pointer again under the
// lock before using it.
bool enabled() { return current.load(std::memory_order_relaxed) != nullptr; }

void event(Name name, Outcome outcome, std::string_view text) {
  if (!enabled()) return;
  // Read before waiting for the lock, so the stamp tells when the event happened and not when its
  // turn came. Events from competing threads can thus be written slightly out of time order.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(writing);
  // The sink may have been uninstalled since the first check. It runs with the mutex held, and the
  // mutex is not recursive, so a sink's write() must not make events or install another sink.
  if (Sink* sink = current.load()) sink->write(now - origin, name, outcome, text);
}

std::string milliseconds(std::chrono::nanoseconds duration) {
  char text[32];
  // 12,345,678 ns becomes "12.346 ms". Even the largest 64-bit count fits in the buffer.
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(duration.count()) / 1e6);
  return text;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    char written[16];
    // Printable ASCII passes unchanged, the backslash included, so the result is meant for reading
    // and cannot be decoded back without ambiguity.
    if (lead >= 0x20 && lead < 0x7f) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = lead < 0x80 ? 0 : decodeOne(text, code_point);
    if (length == 0) {
      std::snprintf(written, sizeof written, "\\x%02x", lead);
      out += written;
      // Only one byte is dropped, so decoding resumes at the very next one and a valid character
      // after a bad byte survives.
      text.remove_prefix(1);
    } else if (unsafeCodePoint(code_point)) {
      std::snprintf(written, sizeof written, "\\u%04x", static_cast<unsigned>(code_point));
      out += written;
      text.remove_prefix(length);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string shown(Outcome outcome, std::string_view text) {
  // Has to come first: kNote's word is empty, and the code below would start the text with ": ".
  if (outcome == Outcome::kNote) return escaped(text);
  std::string out(word(outcome));
  if (!text.empty()) out += ": " + escaped(text);
  return out;
}

std::string line(std::chrono::nanoseconds since, Name name, Outcome outcome,
                 std::string_view text) {
  char stamp[32];
  // 1.5 s is written as "1.500000 ", with the space that separates it from the name.
  std::snprintf(stamp, sizeof stamp, "%.6f ", static_cast<double>(since.count()) / 1e9);
  std::string out = stamp;
  out.append(nameText(name));
  out.push_back(' ');
  out += shown(outcome, text);
  // The only raw line feed in the result, since shown() has escaped those in the text.
  out.push_back('\n');
  return out;
}

// The label is copied only when a sink is installed, which spares untraced runs the copy. A Step
// should end before the Installed object it reports to, or its closing event is lost.
Step::Step(Name name, std::string_view what)
    : name_(name),
      what_(enabled() ? what : std::string_view{}),
      started_(std::chrono::steady_clock::now()) {
  if (enabled()) event(name_, Outcome::kBegin, what_);
}

Step::~Step() {
  if (!enabled()) return;
  // A destructor cannot pass a fault on; the step's end is only ever its trace.
  try {
    // ok_ starts false, so leaving the scope by an early return or an exception, without
    // succeeded(), is reported as failed.
    event(name_, ok_ ? Outcome::kOk : Outcome::kFailed,
          what_ + " in " + milliseconds(std::chrono::steady_clock::now() - started_));
  } catch (...) {
  }
}

}  // namespace varlow::trace

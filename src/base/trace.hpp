#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varlow::trace {

// The trace of a run that asks for one: one event per line, saying what the run did and what
// the token and the server answered, so that a failure can be explained without a debugger.
// Events never carry the PIN, a body, a header value or a URL's query: only names, sizes,
// certificates' public fields and the TLS library's and token's own texts.
//
// An event is a name (what it is about), an outcome (what happened to it) and a text. Readers
// that decide something from the trace, such as the report program's probe, judge the name and
// the outcome, never the words of the text, so rewording a text cannot change a verdict.
//
// With no sink installed (every run that does not ask) an event costs one atomic load, and the
// lazy forms do not even build their text.

// What an event is about. The order is the order of the table of events (eventTable).
enum class Name : std::uint8_t {
  kStart,
  kStep,
  kModule,
  kSlot,
  kMechanisms,
  kCertificate,
  kChain,
  kSign,
  kRequest,
  kConnect,
  kHandshake,
  kServerCertificate,
  kVerify,
  kCertificateRequest,
  kClientCertificate,
  kAlert,
  kRenegotiation,
  kTls,
  kStatus,
  kHeaders,
  kResponse,
  kTrace,
};
// The names as call sites spell them: trace::name::kVerify.
namespace name {
using enum Name;
}

// What happened, written as the word after the name; kNote has no word.
enum class Outcome : std::uint8_t {
  kNote,
  kBegin,
  kOk,
  kFailed,
  kSent,
  kReceived,
  kWithheld,
  kRefused,
  kCut,
  kEnd,
};

// The name and the word as the line writes them ("server_certificate", "withheld"; "" for
// kNote).
std::string_view nameText(Name name);
std::string_view word(Outcome outcome);

// One row of the table of events: the name, the outcomes it may carry, and what it says. The
// table is the documentation's, word for word (eventTableMarkdown).
struct EventRow {
  Name name;
  std::span<const Outcome> outcomes;
  std::string_view says;
};
std::span<const EventRow> eventTable();
// The table as the documentation shows it: a Markdown table, one row per name.
std::string eventTableMarkdown();

// Where the events go. Called from whichever thread makes the event (the run's, and the
// dialer's for the connection attempts), one call at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // `since` is the monotonic time since the sink was installed. The run's own sinks drop what
  // they cannot write and never throw; what a sink throws reaches the code that made the event
  // (through the callback barrier when that was an OpenSSL callback), as any unexpected fault
  // does.
  virtual void write(std::chrono::nanoseconds since, Name name, Outcome outcome,
                     std::string_view text) = 0;
};

// Installs `sink` for the life of this object; the process has one sink at a time. Events made
// while another thread uninstalls may be lost, never written to a dead sink: uninstall after
// the work that makes them has ended.
class Installed {
 public:
  explicit Installed(Sink& sink);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Sink* previous_;
};

bool enabled();
void event(Name name, Outcome outcome, std::string_view text);
inline void event(Name name, std::string_view text) { event(name, Outcome::kNote, text); }

// Builds the text only when tracing: `make` returns a std::string.
template <class F>
void eventWith(Name name, Outcome outcome, F&& make) {
  if (enabled()) event(name, outcome, make());
}
template <class F>
void eventWith(Name name, F&& make) {
  if (enabled()) event(name, Outcome::kNote, make());
}

// An event on entering a step ("begin"), and on leaving it with its duration, "ok" or "failed".
class Step {
 public:
  Step(Name name, std::string_view what);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  void succeeded() { ok_ = true; }

 private:
  Name name_;
  std::string what_;
  std::chrono::steady_clock::time_point started_;
  bool ok_ = false;
};

// `text` made safe to show on one line: every control character (C0, DEL, C1), U+2028, U+2029,
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and
// every byte that is not part of valid UTF-8 become \xNN (bytes) or \uNNNN (characters), so a
// text can neither break a line nor reorder what a terminal or an editor shows of it.
std::string escaped(std::string_view text);

// An event without its time and name: the word, then ": " and the escaped text; the word alone
// when the text is empty; the escaped text alone for kNote.
std::string shown(Outcome outcome, std::string_view text);

// One event as the trace file shows it: seconds since the start with six decimals, the name and
// shown(outcome, text), then a line feed. An event is always one line.
std::string line(std::chrono::nanoseconds since, Name name, Outcome outcome, std::string_view text);

// A duration as milliseconds with three decimals ("12.345 ms").
std::string milliseconds(std::chrono::nanoseconds duration);

}  // namespace varlow::trace

#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace varlow::trace {

// The trace of a run that asks for one: one event per line, saying what the run did and what
// the token and the server answered, so that a failure can be explained without a debugger.
// Events never carry the PIN, a body, a header value or a URL's query: only names, sizes,
// certificates' public fields and the TLS library's and token's own texts.
//
// With no sink installed (every run that does not ask) an event costs one atomic load, and the
// lazy forms do not even build their text.

// Where the events go. Called from whichever thread makes the event (the run's, and the
// dialer's for the connection attempts), one call at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // `since` is the monotonic time since the sink was installed; `name` one of the names below.
  virtual void write(std::chrono::nanoseconds since, std::string_view name,
                     std::string_view text) noexcept = 0;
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
void event(std::string_view name, std::string_view text);

// Builds the text only when tracing: `make` returns a std::string.
template <class F>
void eventWith(std::string_view name, F&& make) {
  if (enabled()) event(name, make());
}

// An event on entering a step, and on leaving it with its duration and "ok" or "failed".
class Step {
 public:
  Step(std::string_view name, std::string_view what);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  void succeeded() { ok_ = true; }

 private:
  std::string_view name_;
  std::string what_;
  std::chrono::steady_clock::time_point started_;
  bool ok_ = false;
};

// One event as the trace file shows it: seconds since the start with six decimals, the name and
// the text, then a line feed. Control characters in the text become \xNN, so an event is always
// one line.
std::string line(std::chrono::nanoseconds since, std::string_view name, std::string_view text);

// A duration as milliseconds with three decimals ("12.345 ms").
std::string milliseconds(std::chrono::nanoseconds duration);

// The event names: what the report program's probe reads the trace by.
namespace name {
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kStep = "step";
inline constexpr std::string_view kModule = "module";
inline constexpr std::string_view kSlot = "slot";
inline constexpr std::string_view kMechanisms = "mechanisms";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kChain = "chain";
inline constexpr std::string_view kSign = "sign";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kServerCertificate = "server_certificate";
inline constexpr std::string_view kVerify = "verify";
inline constexpr std::string_view kCertificateRequest = "certificate_request";
inline constexpr std::string_view kClientCertificate = "client_certificate";
inline constexpr std::string_view kCertificateVerify = "certificate_verify";
inline constexpr std::string_view kRenegotiation = "renegotiation";
inline constexpr std::string_view kAlert = "alert";
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kResponse = "response";
}  // namespace name

}  // namespace varlow::trace

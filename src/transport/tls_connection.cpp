#include "transport/tls_connection.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/c_callback.hpp"
#include "base/openssl_error.hpp"
#include "base/trace.hpp"
#include "platform/socket.hpp"
#include "platform/trust_store.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_trace.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {

struct TlsConnection::State {
  // What the callbacks of the SSL call in progress left: a fault, rethrown once the call has
  // returned, and the signer's refusal, which the call's error carries. First, so that it
  // outlives the SSL and the connection's key, which refer to it.
  CallbackSlot callbacks;
  platform::Socket socket;
  SslPtr ssl;
  // The limit of the SSL call in progress; the BIO waits on the socket no longer than this.
  Deadline deadline;
  // Why the socket failed under the SSL call in progress: that, not OpenSSL's echo of it, is
  // the error the caller gets.
  std::optional<Error> ioError;
  bool eof = false;
  // An SSL call failed: the session may not be used again, not even to say goodbye.
  bool broken = false;
  int handshakes = 0;
  ClientCertificateState clientCertificate = ClientCertificateState::kNotRequested;
  // The server asked for a renegotiation after the one we allow and we refused it. It may go on
  // as if nothing happened, but it wanted a new identity check that never took place: nothing
  // more is read or written on this connection.
  bool refusedRenegotiation = false;
  // Tracing only: the server's Certificate was read and its verdict not yet traced. It is
  // traced when the next message arrives, which means the chain was accepted.
  bool serverChainUntraced = false;
  // The fatal alerts the server sent and we sent, if any: who ended a handshake, and why.
  std::optional<int> serverAlert;
  std::optional<int> clientAlert;
  // Inside writeAll: bytes the BIO writes now carry the request.
  bool writingData = false;
  // Some byte of the application's data reached the socket.
  bool wroteData = false;
};

namespace {

using State = TlsConnection::State;

State* stateOf(BIO* bio) { return static_cast<State*>(BIO_get_data(bio)); }

CallbackSlot* slotOf(BIO* bio) {
  State* state = stateOf(bio);
  return state ? &state->callbacks : nullptr;
}

// After a fault in any callback nothing more moves: a callback that cannot fail its own
// operation (the info and message callbacks) still ends the SSL call at its next transfer.
int bioRead(BIO* bio, char* data, size_t size, size_t* done) noexcept {
  *done = 0;
  return callbackBarrier(slotOf(bio), 0, [&] {
    State* state = stateOf(bio);
    if (state->callbacks.faulted()) return 0;
    auto read = state->socket.read({reinterpret_cast<std::uint8_t*>(data), size}, state->deadline);
    if (!read) {
      state->ioError = std::move(read.error());
      return 0;
    }
    if (*read == 0) {
      state->eof = true;
      return 0;
    }
    *done = *read;
    return 1;
  });
}

int bioWrite(BIO* bio, const char* data, size_t size, size_t* done) noexcept {
  *done = 0;
  return callbackBarrier(slotOf(bio), 0, [&] {
    State* state = stateOf(bio);
    if (state->callbacks.faulted()) return 0;
    auto written =
        state->socket.write({reinterpret_cast<const std::uint8_t*>(data), size}, state->deadline);
    if (!written) {
      state->ioError = std::move(written.error());
      return 0;
    }
    *done = *written;
    if (state->writingData && *written > 0) state->wroteData = true;
    return 1;
  });
}

long bioCtrl(BIO* bio, int command, long, void*) noexcept {
  return callbackBarrier(slotOf(bio), 0L, [&] {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1L;
      // OpenSSL tells a peer that just closed from a failed read by asking this.
      case BIO_CTRL_EOF: return stateOf(bio)->eof ? 1L : 0L;
      default: return 0L;
    }
  });
}

int bioCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

// A BIO over platform::Socket: each read and write waits in the socket, under the deadline of
// the SSL call in progress, so OpenSSL sees a blocking transport that never outlives it.
BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varlow socket");
    if (!m) return m;
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Counts finished handshakes. After the first, the session is made non-resumable so that a
// renegotiation is a full handshake in which the server sees the certificate (and a signature)
// again; after the second, further renegotiation is refused, and the refusal (the only time
// the client sends a no_renegotiation alert) is remembered.
void onInfoUnguarded(const SSL* ssl, int where, int alert) {
  auto* state = static_cast<State*>(SSL_get_app_data(ssl));
  traceAlert(where, alert);
  if (state && (where & SSL_CB_HANDSHAKE_START) && state->handshakes > 0 &&
      !(SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION)) {
    trace::event(trace::name::kRenegotiation, "the server asked to renegotiate: a full handshake");
  }
  // A close_notify ends a handshake as surely as a fatal alert does.
  if (state && (where & SSL_CB_ALERT) &&
      ((alert >> 8) == SSL3_AL_FATAL || (alert & 0xff) == SSL_AD_CLOSE_NOTIFY)) {
    ((where & SSL_CB_READ) ? state->serverAlert : state->clientAlert) = alert & 0xff;
  }
  if (state && (where & SSL_CB_WRITE_ALERT) && (alert & 0xff) == SSL_AD_NO_RENEGOTIATION) {
    state->refusedRenegotiation = true;
    trace::event(trace::name::kRenegotiation, trace::Outcome::kRefused,
                 "the server asked a second time");
  }
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  // A refused request still reports its events; they are not handshakes.
  if (!state || (SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION)) return;
  traceNegotiated(ssl);
  ++state->handshakes;
  SSL* s = const_cast<SSL*>(ssl);
  if (state->handshakes == 1) {
    SSL_CTX_remove_session(SSL_get_SSL_CTX(s), SSL_get_session(s));
  } else {
    SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
  }
}

void onInfo(const SSL* ssl, int where, int alert) noexcept {
  callbackBarrier(callbackSlotOf(ssl), [&] { onInfoUnguarded(ssl, where, alert); });
}

// Our Certificate message (type, 3-byte length, 3-byte list length, the list) carries a chain
// when its list is not empty.
bool carriesChain(const unsigned char* message, std::size_t length) {
  constexpr std::size_t kListLengthEnd = 7;
  return length > kListLengthEnd && (message[4] | message[5] | message[6]) != 0;
}

// Each handshake message, whole with its header: the server's CertificateRequest and our answer
// to it show whether our certificate went out, whatever decided it (our fit check, or libssl
// finding no scheme to sign with). Tracing: each message, and the server's chain with its
// verdict once the message after its Certificate shows that the chain was accepted.
void onMessageUnguarded(int write, int version, int content_type, const void* data,
                        std::size_t length, SSL* ssl) {
  traceHandshakeMessage(write, version, content_type, data, length);
  if (content_type != SSL3_RT_HANDSHAKE || length == 0) return;
  auto* state = static_cast<State*>(SSL_get_app_data(ssl));
  if (!state) return;
  const auto* message = static_cast<const unsigned char*>(data);
  const unsigned type = message[0];
  if (write) {
    if (type == SSL3_MT_CERTIFICATE) {
      state->clientCertificate = carriesChain(message, length) ? ClientCertificateState::kSent
                                                               : ClientCertificateState::kWithheld;
    }
    return;
  }
  // Until our Certificate message goes out, the certificate counts as withheld: a handshake
  // that ends before it sent none.
  if (type == SSL3_MT_CERTIFICATE_REQUEST) {
    state->clientCertificate = ClientCertificateState::kWithheld;
  }
  if (state->serverChainUntraced) {
    state->serverChainUntraced = false;
    traceServerChain(ssl, {});
  }
  if (type == SSL3_MT_CERTIFICATE) state->serverChainUntraced = true;
}

void onMessage(int write, int version, int content_type, const void* data, std::size_t length,
               SSL* ssl, void*) noexcept {
  callbackBarrier(callbackSlotOf(ssl),
                  [&] { onMessageUnguarded(write, version, content_type, data, length, ssl); });
}

// Where a handshake stood when the server ended it, in words and as a code: after our
// ClientHello (it found nothing in common with us), after our answer to its CertificateRequest
// (an empty one, or our certificate), or elsewhere (no words, tls_failed).
struct HandshakeRefusal {
  std::string words;
  ErrorCode code = ErrorCode::kTlsFailed;
};

HandshakeRefusal refusalOf(const State& state) {
  SSL* ssl = state.ssl.get();
  const OSSL_HANDSHAKE_STATE at = SSL_get_state(ssl);
  // We turned down the server's hello: it chose a version or suite we do not offer.
  if (at == TLS_ST_CR_SRVR_HELLO && !state.serverAlert &&
      (state.clientAlert == SSL_AD_PROTOCOL_VERSION ||
       state.clientAlert == SSL_AD_HANDSHAKE_FAILURE ||
       state.clientAlert == SSL_AD_INSUFFICIENT_SECURITY)) {
    return {"the server answered our ClientHello with a version or cipher suite we do not offer",
            ErrorCode::kTlsRefused};
  }
  // The server ended it: its fatal alert, or its end of the stream in place of an answer.
  const bool by_server = state.serverAlert.has_value() || state.eof;
  if (!by_server) return {};
  if (at == TLS_ST_BEFORE || at == TLS_ST_CW_CLNT_HELLO) {
    return {
        "the server refused the handshake after our ClientHello (no common version, cipher "
        "suite or group)",
        ErrorCode::kTlsRefused};
  }
  // Our answer to its CertificateRequest as it went on the wire; why we withheld ours, as our
  // fit check decided it (libssl may also find no scheme to sign with).
  switch (state.clientCertificate) {
    case ClientCertificateState::kNotRequested: return {};
    case ClientCertificateState::kSent:
      return {"the server refused our certificate", ErrorCode::kClientCertificateRefused};
    case ClientCertificateState::kWithheld: break;
  }
  const ClientCertificateAnswer* answer = clientCertificateAnswer(ssl);
  const std::string why = answer && !answer->presented && !answer->withheldBecause.empty()
                              ? answer->withheldBecause
                              : "no signature scheme the server lists is one we can sign with";
  return {"the server ended the handshake after our certificate was withheld (" + why + ")",
          ErrorCode::kClientCertificateWithheld};
}

// The error of a failed SSL call: the socket's own when it caused it, else OpenSSL's reason
// with the certificate verification's when that was what failed, after the handshake's state
// when the server ended one.
Error failureOf(State& state, std::string_view what, int rc) {
  state.broken = true;
  const std::string where = "tls: " + std::string(what) + " " + state.socket.peer();
  if (state.ioError) {
    ERR_clear_error();
    // A deadline keeps its own code; any other failure of the socket is a broken connection.
    return withCodeIfNone(*std::exchange(state.ioError, std::nullopt), ErrorCode::kConnectionLost);
  }
  std::string reason = drainOpenSslErrors();
  // OpenSSL reports a refused client-key signature as an internal error; the signer's own text
  // is what says why, and it reaches the caller unchanged.
  if (auto signer = state.callbacks.takeRefusal()) {
    return withCodeIfNone(wrap(where + ": signing with the client key failed", std::move(*signer)),
                          ErrorCode::kTokenSignatureFailed);
  }
  if (std::string refused = platform::trustFailure(state.ssl.get()); !refused.empty()) {
    if (std::exchange(state.serverChainUntraced, false)) traceServerChain(state.ssl.get(), refused);
    // The verdict is typed on every platform: the Windows verifier reports its own as
    // OpenSSL's codes too.
    const long verdict = SSL_get_verify_result(state.ssl.get());
    const ErrorCode code =
        verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH
            ? ErrorCode::kServerNameMismatch
            : ErrorCode::kServerUntrusted;
    return Error{where + ": certificate verify failed: " + refused, {}, code};
  }
  if (reason.empty()) {
    const int code = SSL_get_error(state.ssl.get(), rc);
    if (code == SSL_ERROR_ZERO_RETURN && !SSL_is_init_finished(state.ssl.get())) {
      // A close_notify instead of the server's handshake messages: a server that will not talk
      // to this client, which OpenSSL reports with no reason of its own.
      reason = "the server closed the connection during the TLS handshake";
    } else if (state.eof) {
      reason = "the peer closed the connection";
    } else {
      reason = "SSL error " + std::to_string(code);
    }
  }
  if (SSL_in_init(state.ssl.get())) {
    HandshakeRefusal refusal = refusalOf(state);
    if (!refusal.words.empty()) reason = refusal.words + ": " + reason;
    return Error{where + ": " + reason, {}, refusal.code};
  }
  // After the handshake: a record that does not decrypt, an alert, an end in the middle of one.
  return Error{
      where + ": " + reason, {}, state.eof ? ErrorCode::kConnectionLost : ErrorCode::kTlsFailed};
}

// Before each SSL call (the handshake, a read, a write, any of which may sign during a
// handshake): its deadline, and no error left from an earlier call, OpenSSL's or the signer's,
// that failureOf could mistake for this call's.
void beginSslCall(State& state, const Deadline& deadline) {
  state.deadline = deadline;
  ERR_clear_error();
  state.callbacks.clearRefusal();
}

// After each SSL call, before its result is read: a fault inside one of its callbacks goes on
// as the exception it was, now that no C frame is left to unwind through.
void endSslCall(State& state) {
  if (state.callbacks.faulted()) ERR_clear_error();
  state.callbacks.rethrowFault();
}

// How long closing may wait to hand the close_notify to the socket: only a send buffer that the
// server has stopped emptying makes it wait at all, and then the goodbye is not worth more.
constexpr std::chrono::milliseconds kGoodbyeWait{50};

// Ends an intact session with our close_notify, so that the server sees a finished exchange
// rather than a cut one. Sent once, within the last call's deadline and kGoodbyeWait, and the
// server's own close_notify is not waited for. A session that failed, refused a renegotiation
// or whose peer has gone gets nothing: OpenSSL must not be called on a failed session, and no
// one would read it.
void sayGoodbye(State& state) {
  SSL* ssl = state.ssl.get();
  if (!ssl || state.handshakes == 0 || state.broken || state.refusedRenegotiation || state.eof ||
      (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
    return;
  }
  beginSslCall(state, state.deadline.earlier(Deadline::after(kGoodbyeWait)));
  (void)SSL_shutdown(ssl);
  // The connection is ending, in a destructor among others: a fault in a callback of the
  // goodbye has nowhere to go and ends nothing but the goodbye.
  (void)state.callbacks.takeFault();
  ERR_clear_error();
  state.ioError.reset();
  state.broken = true;
}

Error refusedError(const State& state, std::string_view what) {
  return Error{"tls: " + std::string(what) + " " + state.socket.peer() +
                   ": the server asked to renegotiate a second time",
               {},
               ErrorCode::kRenegotiationRefused};
}

}  // namespace

TlsConnection::TlsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
  if (this != &other) {
    endSession();
    state_ = std::move(other.state_);
  }
  return *this;
}
TlsConnection::~TlsConnection() { endSession(); }

void TlsConnection::endSession() noexcept {
  if (!state_) return;
  // A goodbye that cannot be said (no memory for its error text) is no reason to fail closing.
  try {
    sayGoodbye(*state_);
  } catch (...) {
  }
}

Result<TlsConnection> TlsConnection::open(SSL_CTX* context, std::string_view host,
                                          std::string_view port, const Deadline& deadline) {
  auto state = std::make_unique<State>();
  const auto started = Deadline::Clock::now();
  trace::eventWith(trace::name::kConnect, trace::Outcome::kBegin,
                   [&] { return std::string(host) + " port " + std::string(port); });
  auto socket = platform::Socket::connect(host, port, deadline);
  if (!socket) {
    trace::eventWith(trace::name::kConnect, trace::Outcome::kFailed,
                     [&] { return socket.error().text; });
    // The lookup and the deadline name themselves; the rest is the connection's refusal.
    return fail(withCodeIfNone(std::move(socket.error()), ErrorCode::kConnectFailed));
  }
  state->socket = std::move(*socket);
  trace::eventWith(trace::name::kConnect, trace::Outcome::kOk, [&] {
    return state->socket.peer() + " in " + trace::milliseconds(Deadline::Clock::now() - started);
  });

  auto ssl = newConnection(context, host);
  if (!ssl) return fail(std::move(ssl.error()));
  state->ssl = std::move(*ssl);
  BIO* bio = socketBioMethod() ? BIO_new(socketBioMethod()) : nullptr;
  if (!bio) return fail("tls: " + openSslFailure("make the socket BIO"));
  BIO_set_data(bio, state.get());
  SSL_set_bio(state->ssl.get(), bio, bio);
  SSL_set_app_data(state->ssl.get(), state.get());
  if (!linkCallbackSlot(state->ssl.get(), &state->callbacks)) {
    return fail("tls: " + openSslFailure("link the connection to its callbacks"));
  }
  SSL_set_info_callback(state->ssl.get(), onInfo);
  SSL_set_msg_callback(state->ssl.get(), onMessage);

  beginSslCall(*state, deadline);
  const int rc = SSL_connect(state->ssl.get());
  endSslCall(*state);
  if (rc != 1) {
    Error failure = failureOf(*state, "handshake with", rc);
    trace::eventWith(trace::name::kHandshake, trace::Outcome::kFailed,
                     [&] { return failure.text; });
    return fail(std::move(failure));
  }
  return TlsConnection(std::move(state));
}

Result<std::size_t> TlsConnection::read(std::span<std::uint8_t> buffer, const Deadline& deadline) {
  if (state_->refusedRenegotiation) return fail(refusedError(*state_, "read from"));
  if (buffer.empty()) return 0;
  beginSslCall(*state_, deadline);
  std::size_t got = 0;
  const int rc = SSL_read_ex(state_->ssl.get(), buffer.data(), buffer.size(), &got);
  endSslCall(*state_);
  const bool closed =
      rc != 1 && SSL_get_error(state_->ssl.get(), rc) == SSL_ERROR_ZERO_RETURN && !state_->ioError;
  // Once we refused a second renegotiation, that is why the read ends, whatever the server did
  // next: answered the refusal with a fatal alert (OpenSSL servers do), closed, or went on.
  if (state_->refusedRenegotiation) {
    ERR_clear_error();
    state_->ioError.reset();
    return fail(refusedError(*state_, "read from"));
  }
  if (rc != 1 && !closed) return fail(failureOf(*state_, "read from", rc));
  return closed ? 0 : got;
}

Result<void> TlsConnection::writeAll(std::span<const std::uint8_t> data, const Deadline& deadline) {
  while (!data.empty()) {
    if (state_->refusedRenegotiation) return fail(refusedError(*state_, "write to"));
    beginSslCall(*state_, deadline);
    std::size_t written = 0;
    state_->writingData = true;
    const int rc = SSL_write_ex(state_->ssl.get(), data.data(), data.size(), &written);
    state_->writingData = false;
    endSslCall(*state_);
    if (rc != 1) {
      if (state_->refusedRenegotiation) return fail(refusedError(*state_, "write to"));
      return fail(failureOf(*state_, "write to", rc));
    }
    data = data.subspan(written);
  }
  return {};
}

int TlsConnection::protocolVersion() const { return SSL_version(state_->ssl.get()); }
const std::string& TlsConnection::peer() const { return state_->socket.peer(); }
int TlsConnection::handshakes() const { return state_->handshakes; }
ClientCertificateState TlsConnection::clientCertificate() const {
  return state_->clientCertificate;
}
bool TlsConnection::wroteApplicationData() const { return state_->wroteData; }

}  // namespace varlow

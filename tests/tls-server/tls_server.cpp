// varlow-test-tls-server: a scriptable TLS server for the transport and end-to-end tests. One
// process, driven by its command line (see --help and README.md): it listens on one IPv4
// address, serves a number of connections one after the other, and can provoke what a fiscal
// server may do to the client (versions, suites, CertificateRequest contents, renegotiation,
// delays, scripted and truncated answers), recording what the client sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/openssl_ptr.hpp"

namespace {

namespace fs = std::filesystem;

// Runs a TLS server whose behaviour is fixed before it listens: the command line becomes one
// Options value, from which serve builds a single SSL context and listening socket. Connections
// are handled one at a time on one thread, with a fresh Record and SSL object, going through
// handshake, request, optional renegotiations, response and close. OpenSSL's message and info
// callbacks find the current connection through a ConnectionState attached to the SSL object, so
// that state has to be in place before the handshake starts. Setup errors exit with status 2
// before the ready file appears, and the .done file is a connection's last write.
constexpr std::string_view kUsage =
    R"(usage: varlow-test-tls-server --listen ADDRESS:PORT --cert FILE --key FILE [options]

Listening and lifetime
  --listen A:P           IPv4 address and port (SO_REUSEADDR); port 0 picks a free one
  --cert FILE            server certificate chain, PEM, leaf first
  --key FILE             server private key, PEM
  --ready-file FILE      written ("A:P\n", the real port) once the socket listens
  --connections N        serve N connections one after the other, then exit (default 1;
                         0 = until killed)
  --lifetime S           exit with status 3 after S seconds whatever happens (default 300;
                         0 = never), so a forgotten server cannot hold the port
  --pid-file FILE        written with the process id before the ready file
  --exit-file FILE       written with the exit status when the server ends by itself
  SIGTERM and SIGINT end the process at once with status 0; records are complete files.

Protocol
  --min-version V, --max-version V   1.0, 1.1, 1.2 or 1.3
  --ciphers LIST         TLS 1.2 and older cipher list (OpenSSL syntax)
  --ciphersuites LIST    TLS 1.3 suites
  --groups LIST          key exchange groups, e.g. "X25519:P-256"
  --seclevel N           OpenSSL security level (default 0, so legacy choices can be made)

Client certificate
  --verify MODE          none (default), optional (ask, accept none), require
  --client-ca FILE       trust anchors (PEM) for the client chain; a chain that does not verify
                         ends the handshake. Without it every client certificate is accepted
                         and only its verification result is logged.
  --ca-names FILE|none   names listed in CertificateRequest: the subjects of the certificates in
                         FILE, encoded as they are there; none = empty list (default: the
                         subjects in --client-ca, else none)
  --client-sigalgs LIST  the CertificateRequest's signature_algorithms, OpenSSL syntax, e.g.
                         "rsa_pss_rsae_sha256:RSA+SHA256:RSA+SHA1" (order kept)
                         none = an empty list (see below)
  --client-cert-types L  the CertificateRequest's certificate_types (TLS 1.2 and older), comma
                         list of rsa_sign, dss_sign, ecdsa_sign, rsa_fixed_dh, dss_fixed_dh or
                         numbers, e.g. "ecdsa_sign"; none = an empty list (see below).
                         Without it OpenSSL derives the types from the algorithms.
                         OpenSSL cannot send either list empty, so "none" rewrites the first
                         handshake's CertificateRequest on its way out (TLS 1.2 and older, not in
                         a renegotiation). The server's handshake transcript then differs from
                         the client's: a client that goes on makes the handshake fail once its
                         Finished arrives, after its Certificate message has been recorded.
  --renegotiate N        after reading the request, ask for N full renegotiations one after
                         the other, each asking for the client certificate again (TLS 1.2 and
                         older); the outcome of each is logged, and a failed one ends the
                         connection without an answer

Timing (milliseconds)
  --delay-accept MS      before accepting each connection
  --delay-handshake MS   after accepting, before the handshake
  --delay-headers MS     after reading the request, before the response head
  --delay-body MS        between the response head and its body
  --silent               accept, then send nothing (no handshake) until the peer goes

Response
  --response FILE        raw bytes sent after the request (status line, headers, body exactly
                         as in FILE; the head ends at the first blank line)
  --status N             build a response with this status, Content-Length and
  --body FILE            ... this body (default empty) and
  --header "K: V"        ... these headers (repeatable), in order before Content-Length
  --close-after N        send only the first N bytes of the response, then close the
                         connection without close_notify
  --refuse-body MODE     a request that announces a body is not read past its head: answer
                         = send the response, close = send nothing; then close with the body
                         unread, so the client's writes meet a reset (a server refusing a body
                         it will not take). Requests without a body are served as usual.
  Default: "HTTP/1.1 200 OK" with a small text body. A built response (default or --status)
  to a HEAD request carries no body.

Recording
  --record DIR           for connection i (from 1): DIR/i.clienthello (the first ClientHello
                         handshake message, header included; a renegotiation's ClientHello
                         number n is DIR/i.clienthello.n), DIR/i.request (the request bytes as
                         received), DIR/i.log (one fact a line), and DIR/i.done once the
                         connection is closed and everything about it is written.
)";

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::string address;
  // Zero asks the system for a free port; listenOn then stores the real one here, and the ready
  // file is written from it.
  std::uint16_t port = 0;
  std::string cert, key, ready_file, pid_file, exit_file;
  long connections = 1;
  long lifetime_seconds = 300;
  // An unset optional here and below means the matching OpenSSL setter is not called, so the
  // library's own default stands.
  std::optional<int> min_version, max_version;
  std::optional<std::string> ciphers, ciphersuites, groups;
  // Passed to OpenSSL as it is; 0 lifts the limits on key sizes and algorithms that the higher
  // levels impose.
  int seclevel = 0;
  int verify_mode = SSL_VERIFY_NONE;
  std::optional<std::string> client_ca, ca_names, client_sigalgs;
  std::optional<std::vector<std::uint8_t>> client_cert_types;
  // Lists OpenSSL cannot send: the CertificateRequest is rewritten on its way out.
  bool empty_sigalgs = false, empty_cert_types = false;
  long renegotiate = 0;
  long delay_accept = 0, delay_handshake = 0, delay_headers = 0, delay_body = 0;
  bool silent = false;
  std::optional<std::string> response_file;
  // Unset is not the same as 200: without a status the built response has a text body and a
  // Content-Type line, while --status 200 alone gives an empty body and no Content-Type.
  std::optional<int> status;
  std::optional<std::string> body_file;
  std::vector<std::string> headers;
  // Counts bytes of head and body together. Zero is a valid value and differs from unset: nothing
  // of the response is sent and the connection closes without close_notify.
  std::optional<std::size_t> close_after;
  enum class RefuseBody { kNo, kAnswer, kClose } refuse_body = RefuseBody::kNo;
  std::optional<fs::path> record;
};

// Also the way out for setup failures and unreadable files, not just for bad options. It exits
// from inside the call, so main does not get to write the exit file.
[[noreturn]] void usageError(const std::string& what) {
  std::fprintf(stderr, "varlow-test-tls-server: %s\n(--help lists the options)\n", what.c_str());
  std::exit(2);
}

// Accepts a whole, non-negative decimal number and nothing around it. "12ms" fails because parsing
// stops before the end, "-5" because the value is below zero, and "" or "+5" because from_chars
// finds no number; a value too big for long comes back as an error in ec.
long number(std::string_view option, std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    usageError(std::string(option) + " needs a number, not \"" + std::string(text) + "\"");
  }
  return value;
}

// Needs no return after the last test, because usageError does not come back.
int protocolVersion(std::string_view text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  usageError("unknown protocol version \"" + std::string(text) + "\" (1.0 to 1.3)");
}

// Turns a comma list into the bytes of the certificate_types field, in the order given and with
// duplicates kept: "rsa_sign,64" gives 1 and 64. An empty item, as in "1,,2", reaches number() and
// is refused there.
std::vector<std::uint8_t> certificateTypes(const std::string& list) {
  std::vector<std::uint8_t> types;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "rsa_sign") {
      types.push_back(TLS_CT_RSA_SIGN);
    } else if (item == "dss_sign") {
      types.push_back(TLS_CT_DSS_SIGN);
    } else if (item == "rsa_fixed_dh") {
      types.push_back(TLS_CT_RSA_FIXED_DH);
    } else if (item == "dss_fixed_dh") {
      types.push_back(TLS_CT_DSS_FIXED_DH);
    } else if (item == "ecdsa_sign") {
      types.push_back(TLS_CT_ECDSA_SIGN);
    } else {
      long value = number("--client-cert-types", item);
      // number() has already refused negative values, so this upper bound is all the cast to one
      // byte still needs.
      if (value > 255) usageError("certificate type " + item + " does not fit a byte");
      types.push_back(static_cast<std::uint8_t>(value));
    }
  }
  if (types.empty()) usageError("--client-cert-types needs at least one type");
  return types;
}

// Reads the arguments left to right. A repeated option replaces its earlier value, except
// --header, which adds to the list. Rules that involve several options are checked after the loop,
// so the order on the command line does not matter to them.
Options parseOptions(int argc, char** argv) {
  Options o;
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    // Options without a value have to be handled above the next check, which takes the following
    // argument as the value whatever it looks like.
    if (option == "--silent") {
      o.silent = true;
      continue;
    }
    if (i + 1 >= argc) usageError(std::string(option) + " needs a value");
    const std::string value = argv[++i];
    if (option == "--listen") {
      // The last colon separates the port; whether the part before it is an IPv4 address is left
      // to inet_pton in listenOn.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usageError("--listen needs ADDRESS:PORT");
      o.address = value.substr(0, colon);
      const long port = number(option, std::string_view(value).substr(colon + 1));
      if (port > 65535) usageError("port out of range");
      o.port = static_cast<std::uint16_t>(port);
      listen_given = true;
    } else if (option == "--cert") {
      o.cert = value;
    } else if (option == "--key") {
      o.key = value;
    } else if (option == "--ready-file") {
      o.ready_file = value;
    } else if (option == "--pid-file") {
      o.pid_file = value;
    } else if (option == "--exit-file") {
      o.exit_file = value;
    } else if (option == "--connections") {
      o.connections = number(option, value);
    } else if (option == "--lifetime") {
      o.lifetime_seconds = number(option, value);
    } else if (option == "--min-version") {
      o.min_version = protocolVersion(value);
    } else if (option == "--max-version") {
      o.max_version = protocolVersion(value);
    } else if (option == "--ciphers") {
      o.ciphers = value;
    } else if (option == "--ciphersuites") {
      o.ciphersuites = value;
    } else if (option == "--groups") {
      o.groups = value;
    } else if (option == "--seclevel") {
      o.seclevel = static_cast<int>(number(option, value));
    } else if (option == "--verify") {
      if (value == "none") {
        o.verify_mode = SSL_VERIFY_NONE;
      } else if (value == "optional") {
        o.verify_mode = SSL_VERIFY_PEER;
      } else if (value == "require") {
        // OpenSSL heeds the second flag just in combination with SSL_VERIFY_PEER, so both are set.
        o.verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      } else {
        usageError("--verify takes none, optional or require");
      }
    } else if (option == "--client-ca") {
      o.client_ca = value;
    } else if (option == "--ca-names") {
      o.ca_names = value;
    } else if (option == "--client-sigalgs") {
      if (value == "none") {
        // Kept apart from client_sigalgs because an empty list cannot go through OpenSSL's setter;
        // the flag makes serveTls put the rewrite filter in front of the socket.
        o.empty_sigalgs = true;
      } else {
        o.client_sigalgs = value;
      }
    } else if (option == "--client-cert-types") {
      if (value == "none") {
        o.empty_cert_types = true;
      } else {
        o.client_cert_types = certificateTypes(value);
      }
    } else if (option == "--renegotiate") {
      o.renegotiate = number(option, value);
    } else if (option == "--delay-accept") {
      o.delay_accept = number(option, value);
    } else if (option == "--delay-handshake") {
      o.delay_handshake = number(option, value);
    } else if (option == "--delay-headers") {
      o.delay_headers = number(option, value);
    } else if (option == "--delay-body") {
      o.delay_body = number(option, value);
    } else if (option == "--response") {
      o.response_file = value;
    } else if (option == "--status") {
      const long status = number(option, value);
      if (status < 100 || status > 999) usageError("--status takes a three-digit status");
      o.status = static_cast<int>(status);
    } else if (option == "--body") {
      o.body_file = value;
    } else if (option == "--header") {
      // Checks for a colon and no more: the text goes into the response head as typed, so a test
      // can send odd headers.
      if (value.find(':') == std::string::npos) usageError("--header takes \"Name: value\"");
      o.headers.push_back(value);
    } else if (option == "--close-after") {
      o.close_after = static_cast<std::size_t>(number(option, value));
    } else if (option == "--refuse-body") {
      if (value == "answer") {
        o.refuse_body = Options::RefuseBody::kAnswer;
      } else if (value == "close") {
        o.refuse_body = Options::RefuseBody::kClose;
      } else {
        usageError("--refuse-body takes answer or close");
      }
    } else if (option == "--record") {
      o.record = value;
    } else {
      usageError("unknown option " + std::string(option));
    }
  }
  if (!listen_given) usageError("--listen is required");
  if (o.cert.empty() || o.key.empty()) usageError("--cert and --key are required");
  // A response file already holds its status line, headers and body, so the options that build
  // these have nothing to act on.
  if (o.response_file && (o.status || o.body_file || !o.headers.empty())) {
    usageError("--response excludes --status, --body and --header");
  }
  if (o.client_sigalgs && o.client_sigalgs->empty()) {
    usageError("--client-sigalgs takes a list, or none for an empty one");
  }
  return o;
}

// Reads in binary, so CR LF pairs and zero bytes survive. buildResponse calls this for each
// connection it answers: a file changed between connections changes the next answer, and one that
// has gone ends the process with status 2.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usageError("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every error queued by OpenSSL, oldest first, and the queue left empty.
std::string sslErrors() {
  std::string text;
  // ERR_get_error takes the oldest entry off the queue and returns 0 once it is empty. Emptying it
  // matters because SSL_get_error looks at the same queue, and a leftover entry would colour the
  // next result.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

// ---------------------------------------------------------------------------------------------
// One connection's record

class Record {
 public:
  // For directory "out" and connection 3 the base is out/3, to which log and save append their
  // suffixes. Without a directory the base stays empty, and then log writes to stderr alone and
  // save does nothing.
  Record(const std::optional<fs::path>& dir, long index) : index_(index) {
    if (dir) base_ = *dir / std::to_string(index);
  }

  void log(const std::string& line) {
    std::fprintf(stderr, "[%ld] %s\n", index_, line.c_str());
    if (base_.empty()) return;
    // Appended and closed at once, so a process killed right after still leaves whole lines.
    if (FILE* f = std::fopen((base_.string() + ".log").c_str(), "a")) {
      // Append mode means a second run into the same directory adds to the old log, whereas save
      // replaces its files.
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }

  void save(const std::string& suffix, std::string_view bytes) {
    if (base_.empty()) return;
    const std::string path = base_.string() + suffix;
    const std::string partial = path + ".partial";
    {
      // The inner block closes the stream, and so flushes it, before the rename below; renaming
      // first could show a reader a file still missing its end.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Whole files only: a reader never sees half of one.
    std::rename(partial.c_str(), path.c_str());
  }

 private:
  long index_;
  fs::path base_;
};

// What the callbacks learn during one connection.
struct ConnectionState {
  // Points at the Record owned by serve's loop; the callbacks use it without a null check, so it
  // is set before the state is attached to an SSL object.
  Record* record = nullptr;
  // Counts ClientHello messages, not handshakes: a TLS 1.3 client answering a HelloRetryRequest
  // sends two for one handshake.
  int client_hellos = 0;
  int handshakes = 0;
  // The value of client_hellos when a handshake was last counted; onInfo compares the two to tell
  // a real handshake from a HelloRequest.
  int hellos_counted = 0;
};

int connectionStateIndex() {
  // The index is taken once per process and shared by all SSL objects; asking for a new one per
  // call would make stateOf look in a slot nobody filled.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ConnectionState* stateOf(const SSL* ssl) {
  // Gives null for an SSL object without an attached state, which both callbacks check for.
  return static_cast<ConnectionState*>(SSL_get_ex_data(ssl, connectionStateIndex()));
}

std::string hex16(unsigned value) {
  // Room for "0x", four digits and the terminator, 7 bytes in all. The caller passes a value made
  // of two bytes, so four digits are enough.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%04x", value);
  return buffer;
}

// The names are those TLS 1.3 gives these code points. TLS 1.2 reads the same two bytes as hash
// and signature, so 0x0401 is SHA-256 with RSA in both and one table serves both versions.
const char* signatureSchemeName(unsigned scheme) {
  switch (scheme) {
    case 0x0401: return "rsa_pkcs1_sha256";
    case 0x0501: return "rsa_pkcs1_sha384";
    case 0x0601: return "rsa_pkcs1_sha512";
    case 0x0201: return "rsa_pkcs1_sha1";
    case 0x0403: return "ecdsa_secp256r1_sha256";
    case 0x0503: return "ecdsa_secp384r1_sha384";
    case 0x0603: return "ecdsa_secp521r1_sha512";
    case 0x0203: return "ecdsa_sha1";
    case 0x0804: return "rsa_pss_rsae_sha256";
    case 0x0805: return "rsa_pss_rsae_sha384";
    case 0x0806: return "rsa_pss_rsae_sha512";
    case 0x0807: return "ed25519";
    case 0x0808: return "ed448";
    case 0x0809: return "rsa_pss_pss_sha256";
    case 0x080a: return "rsa_pss_pss_sha384";
    case 0x080b: return "rsa_pss_pss_sha512";
    default: return "unknown";
  }
}

// Sees every handshake message and alert in both directions: the ClientHello bytes, the
// client's Certificate and CertificateVerify, and alerts are recorded from here.
void onMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
               void*) {
  ConnectionState* state = stateOf(ssl);
  if (!state) return;
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  if (content_type == SSL3_RT_ALERT && len >= 2) {
    // An alert is a level byte and a description byte. The level is shifted because
    // SSL_alert_type_string_long expects it in the high byte: for the bytes 2 and 40 it gets 512
    // and answers "fatal", while the description lookup takes 40 directly.
    state->record->log(std::string(write_p ? "alert sent: " : "alert received: ") +
                       SSL_alert_type_string_long(bytes[0] << 8) + " " +
                       SSL_alert_desc_string_long(bytes[1]));
    return;
  }
  // OpenSSL calls back for record headers and other content types too; these are dropped here.
  // Four bytes are the handshake header, one for the type and three for the length.
  if (content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const std::string_view message(reinterpret_cast<const char*>(bytes), len);
  if (write_p) {
    // Of the server's own messages just these two are logged, which lets a test see that a
    // renegotiation was asked for and that a certificate was requested.
    if (bytes[0] == SSL3_MT_HELLO_REQUEST) state->record->log("hello request sent");
    if (bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) state->record->log("certificate request sent");
    return;
  }
  switch (bytes[0]) {
    case SSL3_MT_CLIENT_HELLO: {
      // Must be counted before the save, which picks the file name from it, and before the
      // handshake ends, when onInfo compares it with hellos_counted.
      ++state->client_hellos;
      state->record->save(state->client_hellos == 1
                              ? ".clienthello"
                              : ".clienthello." + std::to_string(state->client_hellos),
                          message);
      state->record->log("client hello: " + std::to_string(len) + " bytes");
      break;
    }
    case SSL3_MT_CERTIFICATE: {
      // TLS 1.2: a 3-byte list length; TLS 1.3: a context byte string first, and extensions
      // after each certificate.
      const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
      // The position of the list length, after the 4-byte header and, in TLS 1.3, the context with
      // its own length byte. An empty context gives 5 there.
      std::size_t at = tls13 ? 5 + bytes[4] : 4;
      if (len < at + 3) break;
      at += 3;
      int count = 0;
      // Hops from one certificate to the next by their 3-byte lengths. In TLS 1.2 the first starts
      // at 7: an empty list is a 7-byte message, so the loop does not run and the count is 0; one
      // certificate of 1000 bytes makes 1010 bytes, at moves from 7 to 1010, and the count is 1.
      while (at + 3 <= len) {
        at += 3 + ((std::size_t{bytes[at]} << 16) | (bytes[at + 1] << 8) | bytes[at + 2]);
        if (tls13 && at + 2 <= len) at += 2 + ((bytes[at] << 8) | bytes[at + 1]);
        ++count;
      }
      state->record->log(count == 0 ? "client certificate message: empty"
                                    : "client certificate message: " + std::to_string(count) +
                                          " certificates");
      break;
    }
    case SSL3_MT_CERTIFICATE_VERIFY: {
      // TLS 1.2 and 1.3 open the body with the signature scheme.
      if (len >= 6 && SSL_version(ssl) >= TLS1_2_VERSION) {
        // The bytes 08 04 give 0x0804, logged as rsa_pss_rsae_sha256. Versions before 1.2 have no
        // such field and would yield signature bytes here, hence the version test.
        const unsigned scheme = (bytes[4] << 8) | bytes[5];
        state->record->log("client signature: " + std::string(signatureSchemeName(scheme)) + " (" +
                           hex16(scheme) + ")");
      } else {
        state->record->log("client signature: legacy, no scheme");
      }
      break;
    }
    default: break;
  }
}

void onInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  // Sending a HelloRequest ends in "handshake done" too; only one that took a ClientHello is a
  // handshake.
  ConnectionState* state = stateOf(ssl);
  // The first handshake has one hello against none counted, so it counts. The HelloRequest that
  // follows finds 1 against 1 and does not; the client's next hello makes it 2 against 1. Copying
  // the value rather than adding one keeps a TLS 1.3 retry, with two hellos, at a single
  // handshake.
  if (state && state->client_hellos > state->hellos_counted) {
    state->hellos_counted = state->client_hellos;
    ++state->handshakes;
  }
}

// Without --client-ca any certificate the client shows is taken; the verification result is
// still logged for the test to look at.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// ---------------------------------------------------------------------------------------------
// Rewriting the CertificateRequest
//
// A write filter in front of the socket that passes whole TLS records on, and in the plaintext
// records before the server's ChangeCipherSpec empties the CertificateRequest's
// signature_algorithms and/or certificate_types, which no OpenSSL setting can do.

struct RequestRewrite {
  // The two flags are copied from Options by serveTls and can be set together; one pass then
  // empties both lists.
  bool empty_sigalgs = false;
  bool empty_cert_types = false;
  // Once set it stays set for the connection: later handshake records are ciphertext, and changing
  // their bytes or length would break their integrity check.
  bool encrypted = false;  // the server's ChangeCipherSpec went out
  // A write from OpenSSL need not end on a record boundary; what is left over waits here for the
  // next write.
  std::string pending;     // bytes of a record not yet complete
  Record* record = nullptr;
};

// Rewrites the CertificateRequest messages among the handshake messages in `content`.
void rewriteHandshakeRecord(RequestRewrite& rewrite, std::string& content) {
  std::string out;
  std::size_t at = 0;
  // One record can carry several handshake messages back to back, so each is measured by its
  // 3-byte length and copied or rewritten in turn.
  while (at + 4 <= content.size()) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(content.data() + at);
    const std::size_t length = (std::size_t{b[1]} << 16) | (b[2] << 8) | b[3];
    if (at + 4 + length > content.size()) break;  // a message split over records: leave it
    std::string message = content.substr(at, 4 + length);
    if (b[0] == SSL3_MT_CERTIFICATE_REQUEST && length >= 1) {
      // certificate_types<1..255>, supported_signature_algorithms<2..>, certificate_authorities.
      const std::string body = message.substr(4);
      // For the body 02 01 40, 00 04 08 04 04 01, 00 00 the types end at 1 + 2 = 3 and the
      // algorithms at 3 + 2 + 4 = 9. With both lists emptied the new body is 00, 00 00, 00 00:
      // five bytes instead of eleven, with the authorities kept.
      const std::size_t types_end = 1 + static_cast<std::uint8_t>(body[0]);
      if (types_end + 2 <= body.size()) {
        const std::size_t sigalgs_end =
            types_end + 2 +
            ((std::size_t{static_cast<std::uint8_t>(body[types_end])} << 8) |
             static_cast<std::uint8_t>(body[types_end + 1]));
        std::string types = body.substr(0, types_end);
        std::string sigalgs = body.substr(types_end, sigalgs_end - types_end);
        // An empty list is still sent as its length field, one zero byte here and two for the
        // algorithms; leaving the field out would shift all that follows.
        if (rewrite.empty_cert_types) types = std::string(1, '\0');
        if (rewrite.empty_sigalgs) sigalgs = std::string(2, '\0');
        const std::string new_body = types + sigalgs + body.substr(sigalgs_end);
        message = std::string(1, static_cast<char>(SSL3_MT_CERTIFICATE_REQUEST));
        // The handshake header carries the body length in three bytes, high byte first, and has to
        // match the new size or the client would misread the messages after it.
        message += static_cast<char>(new_body.size() >> 16);
        message += static_cast<char>(new_body.size() >> 8);
        message += static_cast<char>(new_body.size());
        message += new_body;
        rewrite.record->log(std::string("certificate request rewritten:") +
                            (rewrite.empty_cert_types ? " no certificate types" : "") +
                            (rewrite.empty_sigalgs ? " no signature algorithms" : ""));
      }
    }
    out += message;
    // Advances by the length of the message as it was read, not of its replacement, since at is a
    // position in the old content.
    at += 4 + length;
  }
  // Copies whatever the loop did not take, such as the start of a message that continues in the
  // next record, so no bytes are lost.
  out += content.substr(at);
  content = std::move(out);
}

// The filter's write: collects bytes, cuts them into whole TLS records, rewrites the plaintext
// handshake ones and sends the result to the socket BIO. OpenSSL is told that all its bytes were
// taken, even when some stay in pending, because they are now the filter's to send.
int rewriteWrite(BIO* bio, const char* data, int length) {
  auto* rewrite = static_cast<RequestRewrite*>(BIO_get_data(bio));
  BIO* next = BIO_next(bio);
  rewrite->pending.append(data, static_cast<std::size_t>(length));
  std::string out;
  while (rewrite->pending.size() >= 5) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(rewrite->pending.data());
    // The record header is a type byte, two version bytes and a 2-byte length: 16 03 03 00 2a
    // announces 42 bytes of content, so the whole record is 47.
    const std::size_t size = 5 + ((std::size_t{h[3]} << 8) | h[4]);
    if (rewrite->pending.size() < size) break;
    std::string header = rewrite->pending.substr(0, 5);
    std::string content = rewrite->pending.substr(5, size - 5);
    rewrite->pending.erase(0, size);
    if (!rewrite->encrypted && header[0] == SSL3_RT_HANDSHAKE) {
      rewriteHandshakeRecord(*rewrite, content);
      // The record length has to follow the content. Rewriting shortens messages or leaves their
      // size alone, so the new length still fits two bytes.
      header[3] = static_cast<char>(content.size() >> 8);
      header[4] = static_cast<char>(content.size());
    }
    // Checked after the rewrite step, so the switch takes effect from the record behind the
    // ChangeCipherSpec, even when both arrive in one write.
    if (header[0] == SSL3_RT_CHANGE_CIPHER_SPEC) rewrite->encrypted = true;
    out += header + content;
  }
  // The socket may take part of the data, so the rest is offered again until all of it is out.
  for (std::size_t done = 0; done < out.size();) {
    const int n = BIO_write(next, out.data() + done, static_cast<int>(out.size() - done));
    if (n <= 0) return -1;  // the socket failed; a blocking one never asks to retry
    done += static_cast<std::size_t>(n);
  }
  return length;
}

long rewriteCtrl(BIO* bio, int cmd, long num, void* ptr) {
  BIO* next = BIO_next(bio);
  // Hands control calls on, above all the flush OpenSSL makes after a flight of handshake
  // messages; if that were answered with 0, the handshake would take it as a failed write.
  return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

int rewriteCreate(BIO* bio) {
  // BIO_write refuses a BIO that is not marked as initialised, and there is nothing else to
  // prepare: the data pointer is set in attachRewrite.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* rewriteMethod() {
  // Built on first use and kept for the life of the process, since the filter BIOs refer to it. It
  // has no read function because reading goes through a separate BIO.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "certificate request rewrite");
    BIO_meth_set_write(m, rewriteWrite);
    BIO_meth_set_ctrl(m, rewriteCtrl);
    BIO_meth_set_create(m, rewriteCreate);
    return m;
  }();
  return method;
}

// The connection reads from the socket directly and writes through the rewrite filter.
void attachRewrite(SSL* ssl, int fd, RequestRewrite& rewrite) {
  // BIO_NOCLOSE on both socket BIOs leaves the descriptor to serve, which closes it after the SSL
  // object is gone.
  BIO* reader = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* filter = BIO_new(rewriteMethod());
  // The filter keeps a bare pointer, so the RequestRewrite must outlive all writes on this
  // connection; serveTls holds it as a local.
  BIO_set_data(filter, &rewrite);
  BIO_push(filter, BIO_new_socket(fd, BIO_NOCLOSE));
  // SSL_set_bio takes over both BIOs, and the socket BIO behind the filter is freed with its
  // chain, so nothing is released here.
  SSL_set_bio(ssl, reader, filter);
}

// ---------------------------------------------------------------------------------------------
// Setup

varlow::SslCtxPtr makeContext(const Options& o) {
  varlow::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) usageError("SSL_CTX_new: " + sslErrors());
  SSL_CTX* c = ctx.get();
  // Set before the certificate is loaded, because OpenSSL checks a certificate against the level
  // at that moment and would refuse a weak one under a stricter default.
  SSL_CTX_set_security_level(c, o.seclevel);
  if (SSL_CTX_use_certificate_chain_file(c, o.cert.c_str()) != 1) {
    usageError("cannot use certificate chain " + o.cert + ": " + sslErrors());
  }
  // The private key is checked against the certificate loaded above, so a mismatched pair stops
  // the server at start instead of failing in the first handshake.
  if (SSL_CTX_use_PrivateKey_file(c, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    usageError("cannot use key " + o.key + ": " + sslErrors());
  }
  if (o.min_version && SSL_CTX_set_min_proto_version(c, *o.min_version) != 1) {
    usageError("--min-version: " + sslErrors());
  }
  if (o.max_version && SSL_CTX_set_max_proto_version(c, *o.max_version) != 1) {
    usageError("--max-version: " + sslErrors());
  }
  if (o.ciphers && SSL_CTX_set_cipher_list(c, o.ciphers->c_str()) != 1) {
    usageError("--ciphers: " + sslErrors());
  }
  if (o.ciphersuites && SSL_CTX_set_ciphersuites(c, o.ciphersuites->c_str()) != 1) {
    usageError("--ciphersuites: " + sslErrors());
  }
  if (o.groups && SSL_CTX_set1_groups_list(c, o.groups->c_str()) != 1) {
    usageError("--groups: " + sslErrors());
  }
  // Every connection and every renegotiation is a full handshake that asks for the client
  // certificate again, as a fiscal server's is.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  // --renegotiate needs renegotiation to be possible, also where OpenSSL's configuration has
  // switched it off by default.
  SSL_CTX_clear_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(c, 0);

  // With a null callback OpenSSL's own verdict stands, and a chain that does not verify ends the
  // handshake. The accepting callback lets the handshake go on but leaves the error in place,
  // which is how logClientCertificate can still report it.
  SSL_CTX_set_verify(c, o.verify_mode, o.client_ca ? nullptr : acceptAnyCertificate);
  if (o.client_ca && SSL_CTX_load_verify_locations(c, o.client_ca->c_str(), nullptr) != 1) {
    usageError("--client-ca " + *o.client_ca + ": " + sslErrors());
  }
  // Loading trust anchors does not by itself put names into the CertificateRequest, so the client
  // CA file is read a second time for its subjects unless --ca-names says otherwise.
  std::optional<std::string> names_file = o.ca_names ? o.ca_names : o.client_ca;
  if (names_file && *names_file != "none") {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(names_file->c_str());
    if (!names) usageError("--ca-names " + *names_file + ": no certificate in it: " + sslErrors());
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(c, names);
  }
  if (o.client_sigalgs && SSL_CTX_set1_client_sigalgs_list(c, o.client_sigalgs->c_str()) != 1) {
    usageError("--client-sigalgs: " + sslErrors());
  }
  if (o.client_cert_types &&
      SSL_CTX_set1_client_certificate_types(c, o.client_cert_types->data(),
                                            static_cast<int>(o.client_cert_types->size())) != 1) {
    usageError("--client-cert-types: " + sslErrors());
  }
  // SSL objects made from this context inherit both callbacks; what differs per connection comes
  // from the attached ConnectionState.
  SSL_CTX_set_msg_callback(c, onMessage);
  SSL_CTX_set_info_callback(c, onInfo);
  return ctx;
}

int listenOn(Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) usageError(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  // Lets a new server take the same port while connections of an earlier one are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.address.c_str(), &where.sin_addr) != 1) {
    usageError("--listen needs an IPv4 address, not \"" + o.address + "\"");
  }
  // From here on the kernel completes TCP connections by itself and queues them, so --delay-accept
  // holds back the server's answer and not the client's connect.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0) {
    usageError("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
               std::strerror(errno));
  }
  socklen_t length = sizeof where;
  // Asks the socket for its real port, which matters when 0 was given, and stores it for
  // writeReadyFile. This is why the options are passed by non-const reference.
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  o.port = ntohs(where.sin_port);
  return fd;
}

// Writes `text` to `file` whole: a reader polling for the file never sees half of it.
void writeWhole(const std::string& file, const std::string& text) {
  // An empty name means the option was not given, so callers need not check.
  if (file.empty()) return;
  const std::string partial = file + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
  }
  if (std::rename(partial.c_str(), file.c_str()) != 0) {
    usageError("cannot write " + file + ": " + std::strerror(errno));
  }
}

void writeReadyFile(const Options& o) {
  // The process id goes first, so a script that waits for the ready file can read the id file
  // straight away.
  writeWhole(o.pid_file, std::to_string(getpid()) + "\n");
  writeWhole(o.ready_file, o.address + ':' + std::to_string(o.port) + "\n");
}

void pause(long milliseconds) {
  // Zero, the default of the delay options, returns at once.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------------------------------------
// Serving

struct Response {
  std::string head;  // through the blank line
  std::string body;
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A client goes by the number, so an unlisted status such as 418 is sent with this placeholder
    // phrase.
    default: return "Status";
  }
}

Response buildResponse(const Options& o, bool head_request) {
  if (o.response_file) {
    // The file is sent as it is, also to a HEAD request. It is split after the first blank line so
    // that --delay-body has a place to wait; without a blank line all of it counts as head and the
    // body is empty.
    const std::string raw = readFile(*o.response_file);
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    return {raw.substr(0, end + 4), raw.substr(end + 4)};
  }
  Response r;
  const int status = o.status.value_or(200);
  std::string body =
      o.body_file ? readFile(*o.body_file) : (o.status ? "" : "hello from the test server\n");
  r.head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  if (!o.status) r.head += "Content-Type: text/plain\r\n";
  for (const std::string& header : o.headers) r.head += header + "\r\n";
  // The length is taken before the body is dropped for HEAD, so a HEAD answer announces the size a
  // GET would receive.
  r.head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_request) r.body = std::move(body);
  return r;
}

// Writes all of `bytes`; false when the connection failed.
bool writeAll(SSL* ssl, std::string_view bytes, Record& record) {
  // An empty text makes no SSL_write call at all, which is wanted: OpenSSL leaves a write of zero
  // bytes undefined. This happens for a HEAD answer or a body cut away by --close-after.
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      record.log("error: write failed: " + sslErrors());
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Finds the first Content-Length with a plain decimal value, ignoring the case of the name. The
// head must include the CR LF of its last header. In "POST / HTTP/1.1" with "Content-Length: 12"
// the first break is at 15 and the next at 35, so the line is the 18 characters from 17 on and the
// result is 12.
std::optional<std::size_t> contentLength(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
          value.remove_suffix(1);
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // A value that is not a number through to its end is passed over, and the search goes on
        // with the next line.
        if (ec == std::errc() && end == value.data() + value.size()) return length;
      }
    }
    at = next;
  }
  return std::nullopt;
}

// Reads the request head to its blank line and, unless `headOnly`, the body by its
// Content-Length. Records what arrived even when the request ends early; nullopt when it did.
// `announcedBody` tells whether the head announced one.
std::optional<std::string> readRequest(SSL* ssl, Record& record, bool headOnly,
                                       bool& announcedBody) {
  std::string request;
  std::optional<std::size_t> total;
  char buffer[16384];
  // The total is unknown until the blank line has arrived, so the loop first reads on for the head
  // and then for the size it announced.
  while (!total || request.size() < *total) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      const int code = SSL_get_error(ssl, n);
      record.log(code == SSL_ERROR_ZERO_RETURN
                     ? "error: request ended by close_notify after " +
                           std::to_string(request.size()) + " bytes"
                     : "error: request read failed after " + std::to_string(request.size()) +
                           " bytes: " + sslErrors());
      // Saved on this path too, so a test can look at a request that was cut short.
      record.save(".request", request);
      return std::nullopt;
    }
    request.append(buffer, static_cast<std::size_t>(n));
    if (!total) {
      // Searches from the start again after each read, because the four bytes of the blank line
      // may be split between two reads.
      const std::size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head is passed with the CR LF of its last header line, as contentLength expects. A
        // head without a usable length counts as one without a body.
        const std::size_t length = contentLength(request.substr(0, end + 2)).value_or(0);
        announcedBody = length > 0;
        // With the blank line at 196 and a length of 50 the total is 196 + 4 + 50 = 250; in
        // head-only mode it is 200, though body bytes that came in the same read stay in the
        // record.
        total = end + 4 + (headOnly ? 0 : length);
      }
    }
  }
  record.save(".request", request);
  record.log("request: " + std::to_string(request.size()) + " bytes");
  return request;
}

// Asks for one full renegotiation and drives it to its end; true when it completed.
bool renegotiate(SSL* ssl, ConnectionState& state, Record& record) {
  // onInfo raises this counter when a handshake that began with a ClientHello completes; comparing
  // it at the end shows that the client really went through one.
  const int before = state.handshakes;
  // The certificate is asked for again on every handshake, not just the first.
  SSL_set_verify(ssl, SSL_get_verify_mode(ssl) & ~SSL_VERIFY_CLIENT_ONCE,
                 SSL_get_verify_callback(ssl));
  // The first call marks the wish and the second sends the HelloRequest. The handshake itself runs
  // inside the reads below, once the client's ClientHello arrives. TLS 1.3 has no renegotiation,
  // so there the first call fails.
  if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
    record.log("cannot start: " + sslErrors());
    return false;
  }
  // Without automatic retries a read returns once the handshake records are handled, instead of
  // waiting for application data the client will not send.
  SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
  char buffer[256];
  while (SSL_renegotiate_pending(ssl)) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      record.log("error: " + std::to_string(n) + " bytes of data during renegotiation ignored");
      continue;
    }
    const int code = SSL_get_error(ssl, n);
    // The socket blocks, so WANT_READ does not mean it is empty: a record without application data
    // was handled, and the loop looks again whether the renegotiation is still pending.
    if (code != SSL_ERROR_WANT_READ) {
      record.log("error: renegotiation read failed: " + sslErrors());
      // The mode belongs to the connection, not to this call, so it is set back on this way out as
      // well as on the normal one.
      SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
      return false;
    }
  }
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  return state.handshakes > before;
}

std::string peerName(int fd) {
  // The listener is IPv4, so this address type fits all its peers.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void logClientCertificate(SSL* ssl, Record& record) {
  // The get0 form lends the certificate without a new reference, so it must not be freed here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) {
    record.log("client certificate: none");
    return;
  }
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
  record.log(std::string("client certificate: ") + subject);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // A server's peer chain leaves out the leaf.
  record.log("client chain length: " + std::to_string(1 + (chain ? sk_X509_num(chain) : 0)));
  // Reports the outcome kept by OpenSSL. Without --client-ca this is often an error, such as an
  // unknown issuer, on a connection that was accepted all the same.
  const long result = SSL_get_verify_result(ssl);
  record.log(std::string("client verification: ") +
             (result == X509_V_OK ? "ok" : X509_verify_cert_error_string(result)));
  int type_nid = NID_undef;
  int digest_nid = NID_undef;
  // Both lookups must succeed before a line is written, so the line is missing when OpenSSL has no
  // signature details for the client.
  if (SSL_get_peer_signature_type_nid(ssl, &type_nid) == 1 &&
      SSL_get_peer_signature_nid(ssl, &digest_nid) == 1) {
    record.log(std::string("client signature type: ") + OBJ_nid2sn(type_nid) + " with " +
               OBJ_nid2sn(digest_nid));
  }
}

// How the client ended the connection once the answer and the server's close_notify were out:
// with a close_notify of its own, or by closing without one (anything it still sends before is
// skipped). A client that does neither within a second is logged as such.
void recordClientClose(SSL* ssl, int fd, Record& record) {
  constexpr int kWaitMs = 1000;
  char buffer[4096];
  for (;;) {
    // Data already decrypted inside the SSL object is invisible to poll, so waiting on the socket
    // while some is pending could report silence that is not there.
    if (SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      // The limit applies to each wait: a client that goes on sending gets a full second again
      // after each read.
      const int ready = ::poll(&p, 1, kWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        record.log("client close: none within " + std::to_string(kWaitMs) + " ms");
        return;
      }
    }
    // SSL_get_error consults the error queue, so an old entry would make a plain result look like
    // a failure.
    ERR_clear_error();
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) continue;
    const int code = SSL_get_error(ssl, n);
    if (code == SSL_ERROR_WANT_READ) continue;  // a record that was not data, without auto-retry
    record.log(code == SSL_ERROR_ZERO_RETURN ? "client close: close_notify"
                                             : "client close: without close_notify");
    return;
  }
}

// Serves one connection from handshake to close. Returning early is the normal way to end without
// close_notify: the SSL object is freed without SSL_shutdown, and serve then closes the
// descriptor.
void serveTls(const Options& o, SSL_CTX* ctx, int fd, Record& record) {
  varlow::SslPtr owned(SSL_new(ctx));
  SSL* ssl = owned.get();
  ConnectionState state{&record};
  // Has to come before SSL_accept, or the callbacks would find no state and the first ClientHello
  // would go unrecorded. The state is a local of this function, so the SSL object must not be used
  // for traffic after it returns.
  SSL_set_ex_data(ssl, connectionStateIndex(), &state);
  RequestRewrite rewrite;
  rewrite.empty_sigalgs = o.empty_sigalgs;
  rewrite.empty_cert_types = o.empty_cert_types;
  rewrite.record = &record;
  // The filter is put in just when a list has to be emptied; other connections write straight to
  // the socket, with no rewriting in between.
  if (o.empty_sigalgs || o.empty_cert_types) {
    attachRewrite(ssl, fd, rewrite);
  } else {
    SSL_set_fd(ssl, fd);
  }
  ERR_clear_error();
  if (SSL_accept(ssl) != 1) {
    record.log("handshake: failed: " + sslErrors());
    record.log("handshakes: " + std::to_string(state.handshakes));
    return;
  }
  record.log("handshake: ok");
  record.log(std::string("version: ") + SSL_get_version(ssl));
  record.log(std::string("cipher: ") + SSL_get_cipher_name(ssl));
  logClientCertificate(ssl, record);

  const bool refuse_body = o.refuse_body != Options::RefuseBody::kNo;
  bool announced_body = false;
  // When bodies are refused, reading stops at the head, and announced_body then tells a request to
  // refuse from one to serve as usual.
  const auto request = readRequest(ssl, record, refuse_body, announced_body);
  if (!request) {
    record.log("handshakes: " + std::to_string(state.handshakes));
    return;
  }
  // Runs after the request is read and before any answer, so the client is waiting for a response
  // when it gets the HelloRequest.
  for (long i = 1; i <= o.renegotiate; ++i) {
    const bool ok = renegotiate(ssl, state, record);
    record.log("renegotiation " + std::to_string(i) + ": " + (ok ? "ok" : "failed"));
    if (!ok) {
      record.log("handshakes: " + std::to_string(state.handshakes));
      return;
    }
    // Logged again because the client may show another certificate, or none, in the new handshake.
    logClientCertificate(ssl, record);
  }
  record.log("handshakes: " + std::to_string(state.handshakes));
  if (refuse_body && announced_body) {
    if (o.refuse_body == Options::RefuseBody::kClose) {
      record.log("body refused: closed without an answer");
      return;
    }
    record.log("body refused: answered");
  }

  const bool head_request = request->starts_with("HEAD ");
  Response response = buildResponse(o, head_request);
  if (o.close_after) {
    const std::size_t keep = *o.close_after;
    // With a head of 100 bytes and a body of 50, a limit of 40 keeps 40 bytes of head and no body,
    // 100 keeps exactly the head, and 120 keeps the head and 20 bytes of body. A limit above 150
    // cuts nothing, but the connection still ends without close_notify.
    if (response.head.size() >= keep) {
      response.head.resize(keep);
      response.body.clear();
    } else {
      response.body.resize(std::min(response.body.size(), keep - response.head.size()));
    }
  }
  pause(o.delay_headers);
  if (!writeAll(ssl, response.head, record)) return;
  // Also waits when there is no body to send; after a --close-after cut inside the head this
  // delays the close.
  pause(o.delay_body);
  if (!writeAll(ssl, response.body, record)) return;
  record.log("response: " + std::to_string(response.head.size() + response.body.size()) + " bytes");
  if (o.close_after) {
    record.log("closed without close_notify");
    return;
  }
  // Sends the server's close_notify without waiting for the client's, which recordClientClose
  // looks for afterwards.
  SSL_shutdown(ssl);
  if (refuse_body && announced_body) {
    // Closing with the body unread sends a reset, and a reset throws away what the server has
    // not sent yet: the answer and close_notify go out first, behind a FIN, and the reset comes
    // a moment later, as web servers linger to let a refusal reach the client.
    ::shutdown(SSL_get_fd(ssl), SHUT_WR);
    pause(200);
    return;
  }
  recordClientClose(ssl, fd, record);
}

// Takes in whatever the client sends and answers nothing, until it goes.
void serveSilently(int fd, Record& record) {
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close gives 0 and a reset gives -1; both count as the peer having gone. There is
    // no timeout here, so a client that stays connected is ended by --lifetime or a signal.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  record.log("silent: peer went after sending " + std::to_string(total) + " bytes");
}

// _exit may be called from a signal handler, which std::exit may not. It skips destructors and the
// code after serve, so neither of these two handlers leaves an exit file.
void onTerminate(int) { _exit(0); }
void onLifetimeOver(int) { _exit(3); }

}  // namespace

int serve(Options o);

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  const int status = serve(o);
  // Reached when serve returns, with 0 after the last connection or 1 after a failed accept.
  writeWhole(o.exit_file, std::to_string(status) + "\n");
  return status;
}

// Takes its own copy of the options because listenOn changes the port in it.
int serve(Options o) {
  // Writing to a connection the client has closed would otherwise kill the process; ignored, the
  // signal turns into a write error that writeAll logs.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onTerminate);
  signal(SIGINT, onTerminate);
  signal(SIGALRM, onLifetimeOver);
  // Started before any setup, so the limit covers loading and listening as well as the
  // connections. Zero sets no alarm.
  if (o.lifetime_seconds > 0) alarm(static_cast<unsigned>(o.lifetime_seconds));
  if (o.record) {
    std::error_code ec;
    fs::create_directories(*o.record, ec);
    if (ec) usageError("cannot make " + o.record->string() + ": " + ec.message());
  }
  // Comes before the listening socket, so a bad certificate or option ends the process before a
  // ready file can tell a test to connect.
  varlow::SslCtxPtr ctx = makeContext(o);
  const int listener = listenOn(o);
  writeReadyFile(o);

  for (long i = 1; o.connections == 0 || i <= o.connections; ++i) {
    pause(o.delay_accept);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        // Takes back the loop's step, so an interrupted or aborted accept neither uses up a
        // connection number nor counts towards --connections.
        --i;
        continue;
      }
      std::fprintf(stderr, "varlow-test-tls-server: accept: %s\n", std::strerror(errno));
      return 1;
    }
    // Numbers start at 1 and follow the order of accepting, which is how a test finds the files of
    // its n-th connection.
    Record record(o.record, i);
    record.log("connection: " + std::to_string(i) + " from " + peerName(fd));
    pause(o.delay_handshake);
    if (o.silent) {
      serveSilently(fd, record);
    } else {
      serveTls(o, ctx.get(), fd, record);
    }
    ::close(fd);
    record.log("end");
    // An empty file whose presence is the signal. It must stay the last write for this connection,
    // after the descriptor is closed, because a test that sees it may read the other files at
    // once.
    record.save(".done", "");
    // The error queue belongs to the thread and not to the connection, so leftovers would
    // otherwise turn up in the next connection's log.
    ERR_clear_error();
  }
  ::close(listener);
  return 0;
}

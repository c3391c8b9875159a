#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"
#ifdef _WIN32
#include "platform/wide_text.hpp"
#endif

namespace varlow::platform {
namespace {

using namespace std::chrono_literals;

// A plain blocking socket bound to `host` on a port the system picks; listening unless asked
// not to (a bound port nobody listens on refuses connections, and stays ours for the test).
class Listener {
 public:
  explicit Listener(const char* host, bool listening = true)
      : host_(host), fd_(test::bindOn(host, 0, listening)) {
    port_ = std::to_string(test::portOf(fd_));
  }
  ~Listener() { test::closeSocket(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  std::string address() const { return host_ + ":" + port_; }
  // The next connection, as a blocking socket the caller closes.
  test::TestSocket accept() const { return test::acceptOn(fd_); }

 private:
  std::string host_;
  std::string port_;
  test::TestSocket fd_ = test::kNoSocket;
};

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Deadline soon() { return Deadline::after(5s); }

// A request goes out in the caller's loop of partial writes, the answer comes back, and the
// peer's close reads as the end of the stream; a moved connection keeps working.
TEST(Socket, CarriesBytesBothWaysAndReadsTheEndOfTheStream) {
  Listener listener("127.0.0.20");
  const std::string request(200000, 'q');  // more than one send fits in a loopback buffer
  std::size_t received = 0;
  std::thread server([&] {
    test::TestSocket peer = listener.accept();
    char chunk[4096];
    long n;
    while (received < request.size() && (n = test::readSome(peer, chunk, sizeof chunk)) > 0) {
      received += static_cast<std::size_t>(n);
    }
    std::string_view answer = "HTTP/1.1 200 OK\r\n\r\n";
    test::writeAll(peer, answer.data(), answer.size());
    test::closeSocket(peer);
  });

  auto connected = Socket::connect(listener.host(), listener.port(), soon());
  ASSERT_TRUE(connected) << connected.error().text;
  Socket socket(std::move(*connected));
  EXPECT_FALSE(connected->isOpen());
  EXPECT_TRUE(socket.isOpen());
  EXPECT_GE(socket.nativeHandle(), 0);
  EXPECT_EQ(socket.peer(), listener.address());

  for (auto rest = bytes(request); !rest.empty();) {
    auto n = socket.write(rest, soon());
    ASSERT_TRUE(n) << n.error().text;
    ASSERT_GT(*n, 0u);
    rest = rest.subspan(*n);
  }
  std::string answer;
  std::uint8_t buffer[7];  // small, so the answer takes several reads
  for (;;) {
    auto n = socket.read(buffer, soon());
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buffer), *n);
  }
  server.join();
  EXPECT_EQ(received, request.size());
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  auto again = socket.read(buffer, soon());  // the end of the stream stays the end
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  socket.close();
  EXPECT_FALSE(socket.isOpen());
  EXPECT_EQ(socket.nativeHandle(), Socket::kInvalidHandle);
}

TEST(Socket, ConnectFailuresNameWhatFailed) {
  const Listener refusing("127.0.0.21", /*listening=*/false);
  const Listener listening("127.0.0.22");
  struct Case {
    std::string host, port;
    Deadline deadline;
    std::string error;
  };
  const Case cases[] = {
      {refusing.host(), refusing.port(), soon(),
       "dial tcp " + refusing.address() + ": connect: Connection refused"},
      // An expired deadline stops the attempt before anything is sent, even to a peer that
      // would accept at once.
      {listening.host(), listening.port(), Deadline::after(-1s), "context deadline exceeded"},
      {"127.0.0.23", "no-such-service", soon(),
       "dial tcp: lookup 127.0.0.23 port no-such-service: " +
#ifdef _WIN32
           systemMessage(WSATYPE_NOT_FOUND)},  // the system's own text, whatever its language
#else
           std::string("Servname not supported for ai_socktype")},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto socket = Socket::connect(c.host, c.port, c.deadline);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().text, c.error);
  }
}

// A name goes to the system resolver (on its own thread) and a literal does not; both reach the
// same listener. "localhost" may list ::1 first, where nothing listens: the walk goes on to
// 127.0.0.1.
TEST(Socket, NamesAndLiteralsReachTheListener) {
  const Listener listener("127.0.0.1");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto socket = Socket::connect(host, listener.port(), soon());
    ASSERT_TRUE(socket) << socket.error().text;
    EXPECT_EQ(socket->peer(), "127.0.0.1:" + listener.port());
  }
}

// A peer that accepts and never answers: the read gives up at its deadline, not before and not
// much after (the upper bound is loose, for busy machines).
TEST(Socket, ReadWaitsUntilItsDeadlineAndNoLonger) {
  Listener listener("127.0.0.24");  // the system completes the handshake without accept()
  auto socket = Socket::connect(listener.host(), listener.port(), soon());
  ASSERT_TRUE(socket) << socket.error().text;
  std::uint8_t buffer[16];
  auto start = std::chrono::steady_clock::now();
  auto n = socket->read(buffer, Deadline::after(200ms));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "context deadline exceeded");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 2s);
}

// Calls that must not wait at all: an expired deadline, or no connection.
TEST(Socket, CallsThatCannotWaitFailAtOnce) {
  Listener listener("127.0.0.26");
  auto connected = Socket::connect(listener.host(), listener.port(), soon());
  ASSERT_TRUE(connected) << connected.error().text;
  Socket closed;
  std::uint8_t buffer[16] = {};
  struct Case {
    const char* name;
    Socket* socket;
    bool reading;
    std::string error;
  };
  const Case cases[] = {
      {"read, expired", &*connected, true, "context deadline exceeded"},
      {"write, expired", &*connected, false, "context deadline exceeded"},
      {"read, closed", &closed, true, "read tcp: the connection is closed"},
      {"write, closed", &closed, false, "write tcp: the connection is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline deadline = c.socket == &closed ? soon() : Deadline::after(-1ms);
    auto n = c.reading ? c.socket->read(buffer, deadline) : c.socket->write(buffer, deadline);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, c.error);
  }
}

// Writing to a peer that has closed fails as an error value; the process, with SIGPIPE at its
// default action (which would end it), lives on.
TEST(Socket, WriteToAPeerThatClosedFailsWithoutASignal) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_DFL);
#endif
  Listener listener("127.0.0.25");
  auto socket = Socket::connect(listener.host(), listener.port(), soon());
  ASSERT_TRUE(socket) << socket.error().text;
  test::closeSocket(listener.accept());

  const std::vector<std::uint8_t> data(1024, 'x');
  Result<std::size_t> written = 0;
  // The first writes may still be taken in before the peer's reset arrives.
  for (int i = 0; i < 1000 && written; ++i) written = socket->write(data, soon());
  ASSERT_FALSE(written);
  const std::string prefix = "write tcp " + listener.address() + ": ";
  EXPECT_TRUE(written.error().text == prefix + "Broken pipe" ||
              written.error().text == prefix + "Connection reset by peer")
      << written.error().text;
}

}  // namespace
}  // namespace varlow::platform

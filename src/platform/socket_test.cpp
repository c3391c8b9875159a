#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/loopback_listener.hpp"
#ifdef _WIN32
#include "platform/wide_text.hpp"
#else
#include <netdb.h>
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

using test::bytes;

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

// A socket on an IPv4 or IPv6 literal, on a port the system picks: listening with `backlog`, or
// only bound (so that it refuses connections). Throws when the address cannot be had.
class LiteralListener {
 public:
  explicit LiteralListener(const char* host, bool listening = true, int backlog = 4) : host_(host) {
    test::startSockets();
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, "0", &hints, &found) != 0) {
      throw std::runtime_error(std::string("not an address: ") + host);
    }
    fd_ = ::socket(found->ai_family, SOCK_STREAM, 0);
    const bool ok = fd_ != test::kNoSocket &&
                    ::bind(fd_, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                    (!listening || ::listen(fd_, backlog) == 0);
    ::freeaddrinfo(found);
    if (!ok) throw std::runtime_error(std::string("cannot listen on ") + host);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    const auto port = bound.ss_family == AF_INET6
                          ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port;
    port_ = std::to_string(ntohs(port));
  }
  ~LiteralListener() { test::closeSocket(fd_); }
  LiteralListener(const LiteralListener&) = delete;
  LiteralListener& operator=(const LiteralListener&) = delete;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  // As Socket::peer() prints it.
  std::string address() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
  }

 private:
  std::string host_;
  std::string port_;
  test::TestSocket fd_ = test::kNoSocket;
};

// A listener that never answers a SYN, as a node that is down behind a load balancer: its accept
// queue (backlog 0) is filled with connections that are never accepted, and Linux then drops
// further SYNs instead of refusing them. Filling stops at the first connect that stays
// unanswered, which shows that the queue is full.
class DeadListener {
 public:
  explicit DeadListener(const char* host) : listener_(host, /*listening=*/true, /*backlog=*/0) {
    for (int i = 0; i < 8; ++i) {
      auto filler = Socket::connect(host, listener_.port(), Deadline::after(200ms));
      if (!filler) {
        dropping_ = filler.error().text == "context deadline exceeded";
        return;
      }
      fillers_.push_back(std::move(*filler));
    }
  }

  const LiteralListener& listener() const { return listener_; }
  bool dropping() const { return dropping_; }

 private:
  LiteralListener listener_;
  std::vector<Socket> fillers_;
  bool dropping_ = false;
};

// A resolver's answer made by hand: the given addresses, in this order, as one addrinfo list.
class AddressList {
 public:
  explicit AddressList(const std::vector<const LiteralListener*>& listeners)
      : nodes_(listeners.size()), storage_(listeners.size()) {
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      addrinfo hints{};
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* found = nullptr;
      if (::getaddrinfo(listeners[i]->host().c_str(), listeners[i]->port().c_str(), &hints,
                        &found) != 0) {
        throw std::runtime_error("not an address: " + listeners[i]->address());
      }
      std::memcpy(&storage_[i], found->ai_addr, found->ai_addrlen);
      nodes_[i] = *found;
      nodes_[i].ai_addr = reinterpret_cast<sockaddr*>(&storage_[i]);
      nodes_[i].ai_canonname = nullptr;
      nodes_[i].ai_next = i + 1 < listeners.size() ? &nodes_[i + 1] : nullptr;
      ::freeaddrinfo(found);
    }
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  const addrinfo* get() const { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  std::vector<addrinfo> nodes_;
  std::vector<sockaddr_storage> storage_;
};

// The system's text for a connect that was given up on.
std::string timedOut() {
#ifdef _WIN32
  return systemMessage(WSAETIMEDOUT);
#else
  return "Connection timed out";
#endif
}

// One attempt at a list of addresses: what it reached (or its error) and how long it took.
struct ListCase {
  const char* name;
  std::vector<const LiteralListener*> addresses;
  std::chrono::milliseconds deadline;
  std::string peer, error;  // one of them
  std::chrono::milliseconds at_least, less_than;
};

void expectListCase(const ListCase& c) {
  SCOPED_TRACE(c.name);
  const AddressList list(c.addresses);
  const auto start = std::chrono::steady_clock::now();
  auto socket = Socket::connect(list.get(), Deadline::after(c.deadline));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (c.error.empty()) {
    ASSERT_TRUE(socket) << socket.error().text;
    EXPECT_EQ(socket->peer(), c.peer);
  } else {
    ASSERT_FALSE(socket) << socket->peer();
    EXPECT_EQ(socket.error().text, c.error);
  }
  EXPECT_GE(elapsed, c.at_least);
  EXPECT_LT(elapsed, c.less_than);
}

// An address that never answers (a node that is down) costs its share of the time left, the time
// left split among the addresses not yet tried but at least 2 s, and not the whole request. The
// bounds are loose, for busy machines.
TEST(Socket, ADeadAddressCostsOnlyItsShareOfTheTime) {
  const DeadListener dead("127.0.0.30");
  ASSERT_TRUE(dead.dropping()) << "a full accept queue does not drop SYNs here";
  const LiteralListener live("127.0.0.31");
  const LiteralListener refusing("127.0.0.32", /*listening=*/false);
  const LiteralListener* const gone = &dead.listener();
  const ListCase cases[] = {
      {"half of 10 s", {gone, &live}, 10s, live.address(), "", 4500ms, 8s},
      // 1.5 s would be half; the dead address gets 2 s and the live one what is left.
      {"at least 2 s", {gone, &live}, 3s, live.address(), "", 1900ms, 3s},
      // Both fail: the error is the preferred address's, a connect given up after its 2 s.
      {"then refused",
       {gone, &refusing},
       3s,
       "",
       "dial tcp " + gone->address() + ": connect: " + timedOut(),
       1900ms,
       3s},
      {"both dead", {gone, gone}, 3s, "", "context deadline exceeded", 3s, 5s},
      {"no addresses", {}, 3s, "", "dial tcp: no addresses", 0ms, 1s},
  };
  for (const ListCase& c : cases) expectListCase(c);
}

// With both families in the answer, the other family's first address starts 300 ms after the
// first attempt (or as soon as the first family has failed), so a broken family (here a dead
// ::1) costs that delay and not the request; when everything fails, the error is still the
// preferred address's, even though an address of the other family failed before it.
TEST(Socket, TheOtherFamilyJoinsAfterThreeHundredMilliseconds) {
  std::optional<DeadListener> dead6;
  std::optional<LiteralListener> live6;
  std::optional<LiteralListener> refusing6;
  try {
    dead6.emplace("::1");
    live6.emplace("::1");
    refusing6.emplace("::1", /*listening=*/false);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 on loopback: " << e.what();
  }
  ASSERT_TRUE(dead6->dropping()) << "a full accept queue does not drop SYNs here";
  const DeadListener dead4("127.0.0.33");
  ASSERT_TRUE(dead4.dropping()) << "a full accept queue does not drop SYNs here";
  const LiteralListener live4("127.0.0.34");
  const LiteralListener refusing4("127.0.0.35", /*listening=*/false);
  const LiteralListener* const gone6 = &dead6->listener();
  const LiteralListener* const gone4 = &dead4.listener();
  const ListCase cases[] = {
      {"IPv6 dead", {gone6, &live4}, 10s, live4.address(), "", 300ms, 2s},
      {"IPv4 dead", {gone4, &*live6}, 10s, live6->address(), "", 300ms, 2s},
      // A family that fails at once (refused here; unreachable on a broken network) hands over
      // at once rather than after the 300 ms.
      {"IPv6 refused", {&*refusing6, &live4}, 10s, live4.address(), "", 0ms, 250ms},
      // The IPv6 addresses, in their order, each get 2 s of the 4; IPv4's refusal comes first.
      {"all fail",
       {gone6, &*refusing6, &refusing4},
       4s,
       "",
       "dial tcp " + gone6->address() + ": connect: " + timedOut(),
       1900ms,
       4s},
  };
  for (const ListCase& c : cases) expectListCase(c);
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

#pragma once

// A connection scripted in memory for the HTTP client's tests: reads hand out the scripted
// answer in pieces, writes are kept, and the test sees both after the client has taken the
// stream over:
//
//   auto peer = std::make_shared<varlow::test::MemoryPeer>();
//   peer->answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
//   varlow::HttpClient client(MemoryPeer::connector(peer), std::chrono::seconds(10));
//   ... peer->written holds the request as it went on the wire.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.hpp"
#include "transport/byte_stream.hpp"
#include "transport/http_client.hpp"

namespace varlow::test {

struct MemoryPeer {
  std::string answer;                   // what the server sends
  std::size_t piece = 1 << 20;          // at most this many bytes per read
  std::vector<std::size_t> pieces;      // when given, the limits of successive reads, repeated
  std::optional<std::string> endError;  // instead of the end of the stream
  bool hangAtEnd = false;               // instead of the end: wait for the deadline, then fail
  int tlsVersion = 0x0303;
  std::optional<std::string> connectError;  // the connector fails with this
  // Writes fail with this once `accepted` bytes of the request have been taken: a server that
  // stopped reading and closed.
  std::optional<std::string> writeError;
  std::size_t accepted = 0;

  // What the client did.
  std::string written;
  std::size_t sent = 0;  // bytes of `answer` read so far
  int connects = 0;
  std::string host, port;
  bool closed = false;

  class Stream : public ByteStream {
   public:
    explicit Stream(std::shared_ptr<MemoryPeer> peer) : peer_(std::move(peer)) {}
    ~Stream() override { peer_->closed = true; }
    Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override {
      MemoryPeer& p = *peer_;
      if (p.sent == p.answer.size()) {
        if (p.hangAtEnd) {
          // Until the deadline has really passed: a sleep may end a little early (Windows
          // rounds it to its timer's ticks), and the client asks the deadline which limit ended it.
          while (auto left = deadline.remaining()) {
            if (*left <= Deadline::Clock::duration::zero()) break;
            std::this_thread::sleep_for(*left);
          }
          return fail(kDeadlineExceeded);
        }
        if (p.endError) return fail(*p.endError);
        return 0;
      }
      const std::size_t piece = p.pieces.empty() ? p.piece : p.pieces[reads_++ % p.pieces.size()];
      const std::size_t n = std::min({buffer.size(), piece, p.answer.size() - p.sent});
      std::memcpy(buffer.data(), p.answer.data() + p.sent, n);
      p.sent += n;
      return n;
    }
    Result<void> writeAll(std::span<const std::uint8_t> data, const Deadline&) override {
      MemoryPeer& p = *peer_;
      if (p.writeError) {
        const std::size_t room = p.accepted - std::min(p.accepted, p.written.size());
        p.written.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
        if (data.size() > room) return fail(*p.writeError);
        return {};
      }
      p.written.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    }
    int protocolVersion() const override { return peer_->tlsVersion; }
    bool wroteAny() const override { return !peer_->written.empty(); }

   private:
    std::shared_ptr<MemoryPeer> peer_;
    std::size_t reads_ = 0;
  };

  // A stream over this peer, owned by whoever takes it.
  static std::unique_ptr<ByteStream> stream(const std::shared_ptr<MemoryPeer>& peer) {
    return std::make_unique<Stream>(peer);
  }

  // A connector that hands out streams over `peer`.
  static HttpClient::Connector connector(std::shared_ptr<MemoryPeer> peer) {
    return [peer](std::string_view host, std::string_view port,
                  const Deadline&) -> Result<std::unique_ptr<ByteStream>> {
      ++peer->connects;
      peer->host = std::string(host);
      peer->port = std::string(port);
      if (peer->connectError) return fail(*peer->connectError);
      return stream(peer);
    };
  }
};

}  // namespace varlow::test

#include "transport/http_response.hpp"

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"
#include "transport/http_syntax.hpp"

namespace varlow {
namespace {

constexpr std::size_t kBufferSize = 16 * 1024;
constexpr std::size_t kMaxChunkSizeLine = 4096;
// More interim responses than this is a server that never answers.
constexpr int kMaxInterimResponses = 5;
constexpr std::string_view kHeadersTooLarge = "server response headers exceeded 1048576 bytes";

// What a server sent, in quotes and cut after 64 bytes, so that an error text stays readable.
std::string quotedExcerpt(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"" + std::string(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

Result<int> parseStatusLine(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return fail("malformed HTTP response " + quotedExcerpt(line));
  }
  const std::string_view proto = line.substr(0, blank);
  if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || !isAsciiDigit(proto[7])) {
    return fail("malformed HTTP version " + quotedExcerpt(proto));
  }
  std::string_view rest = line.substr(blank + 1);
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::ranges::all_of(code, isAsciiDigit) || code[0] == '0') {
    return fail("malformed HTTP status code " + quotedExcerpt(code));
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// What may follow a chunk's size: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// and blanks. Extensions are never acted on, but a line that breaks their syntax means the
// framing is not what it seems.
bool validChunkExtensions(std::string_view s) {
  const auto skip_blanks = [&s] { s = s.substr(std::min(s.size(), s.find_first_not_of(" \t"))); };
  const auto token = [&s] {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  const auto quoted_string = [&] {
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"') {
        s.remove_prefix(i + 1);
        return true;
      }
      if (s[i] == '\\' && ++i == s.size()) return false;
      if (isFieldValueControl(static_cast<unsigned char>(s[i]))) return false;
    }
    return false;
  };
  for (skip_blanks(); !s.empty(); skip_blanks()) {
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_blanks();
    if (!token()) return false;
    skip_blanks();
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    skip_blanks();
    if (!(s.starts_with('"') ? quoted_string() : token())) return false;
  }
  return true;
}

// What holding one field line costs beyond the bytes of its key and value, counted against the
// section's budget with them. A section of tiny lines is mostly this overhead: each line is a
// record of two strings in the list (64 bytes, up to twice that with the list's spare capacity)
// and then an entry of the Response's map (about 112 bytes with the allocator's own), so 1 MiB
// of four-byte lines would otherwise take some 60 times its size in memory.
constexpr std::size_t kHeldFieldOverhead = 256;

// The header section up to its empty line, into `out`; with no `out` the lines are checked and
// dropped (a chunked body's trailers), so they cost nothing to hold and only their bytes count.
// A line that starts with a blank or a tab continues the previous header (obsolete folding); its
// text joins the value after one blank. `budget` is what the section may still take: its bytes
// on the wire, and kHeldFieldOverhead for every field line held; passing it fails with
// `too_large`.
Result<void> readHeaderSection(BufferedStream& in, std::size_t& budget, std::string_view too_large,
                               const Deadline& deadline, HttpHeaders* out) {
  std::vector<HttpHeader> lines;
  bool field_seen = false;
  for (;;) {
    auto line = in.readLine(budget, too_large, deadline);
    if (!line) return fail(std::move(line.error()));
    if (!*line) return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
    budget -= std::min(budget, (*line)->size() + 2);
    const std::string& text = **line;
    if (text.empty()) break;
    if (text.front() == ' ' || text.front() == '\t') {
      const std::string_view more = trimBlanks(text);
      if (!field_seen || !validFieldValue(more)) return fail("malformed MIME header line");
      if (!out || more.empty()) continue;
      std::string& value = lines.back().value;
      value.append(value.empty() ? "" : " ").append(more);
      continue;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return fail("malformed MIME header line");
    const std::string_view key = std::string_view(text).substr(0, colon);
    const std::string_view value = trimBlanks(std::string_view(text).substr(colon + 1));
    if (!isToken(key) || !validFieldValue(value)) {
      return fail("malformed MIME header line");
    }
    field_seen = true;
    if (!out) continue;
    if (kHeldFieldOverhead > budget) return fail(std::string(too_large));
    budget -= kHeldFieldOverhead;
    lines.push_back({std::string(key), std::string(value)});
  }
  // The list itself becomes the headers: no second copy of the section.
  if (out) *out = HttpHeaders(std::move(lines));
  return {};
}

class EmptyBody : public ByteSource {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>, const Deadline&) override { return 0; }
};

// The rest of the connection is the body.
class UntilCloseBody : public ByteSource {
 public:
  explicit UntilCloseBody(BufferedStream& in) : in_(in) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override {
    return in_.read(buffer, deadline);
  }

 private:
  BufferedStream& in_;
};

// Reads at most `left` more bytes of a part whose length is known and counts them off; the
// stream may not end before.
Result<std::size_t> readCounted(BufferedStream& in, std::span<std::uint8_t> buffer,
                                std::uint64_t& left, const Deadline& deadline) {
  if (buffer.size() > left) buffer = buffer.first(static_cast<std::size_t>(left));
  auto n = in.read(buffer, deadline);
  if (!n) return n;
  if (*n == 0) return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
  left -= *n;
  return n;
}

class LengthBody : public ByteSource {
 public:
  LengthBody(BufferedStream& in, std::uint64_t length) : in_(in), left_(length) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override {
    if (left_ == 0 || buffer.empty()) return 0;
    return readCounted(in_, buffer, left_, deadline);
  }

 private:
  BufferedStream& in_;
  std::uint64_t left_;
};

class ChunkedBody : public ByteSource {
 public:
  explicit ChunkedBody(BufferedStream& in) : in_(in) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override {
    if (done_ || buffer.empty()) return 0;
    if (left_ == 0) {
      if (started_) {
        // The data of the previous chunk ends with a line of its own.
        auto end = in_.readLine(3, "malformed chunked encoding", deadline);
        if (!end) return fail(std::move(end.error()));
        if (!*end) return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
        if (!(*end)->empty())
          return fail("malformed chunked encoding", ErrorCode::kResponseMalformed);
      }
      started_ = true;
      auto size = readChunkSize(deadline);
      if (!size) return fail(std::move(size.error()));
      if (*size == 0) {
        if (auto trailers = skipTrailers(deadline); !trailers) return fail(trailers.error());
        done_ = true;
        return 0;
      }
      left_ = *size;
    }
    return readCounted(in_, buffer, left_, deadline);
  }

 private:
  // Hexadecimal digits from the line's start, then perhaps extensions, which are ignored.
  Result<std::uint64_t> readChunkSize(const Deadline& deadline) {
    auto line = in_.readLine(kMaxChunkSizeLine,
                             "malformed chunked encoding: chunk size line too long", deadline);
    if (!line) return fail(std::move(line.error()));
    if (!*line) return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
    const std::string_view text = **line;
    const auto digits =
        static_cast<std::size_t>(std::ranges::find_if_not(text, isHexDigit) - text.begin());
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, size, 16);
    if (digits == 0 || ec != std::errc() || end != text.data() + digits ||
        size > (std::uint64_t{1} << 62)) {
      return fail("malformed chunked encoding: invalid chunk size", ErrorCode::kResponseMalformed);
    }
    if (!validChunkExtensions(text.substr(digits))) {
      return fail("malformed chunked encoding: invalid chunk extension",
                  ErrorCode::kResponseMalformed);
    }
    return size;
  }

  // The trailer section has the syntax of a header section and is held to it, though its
  // fields are dropped: a line that is not a field line means the framing went wrong.
  Result<void> skipTrailers(const Deadline& deadline) {
    std::size_t budget = kMaxHeaderBytes;
    return readHeaderSection(in_, budget, "malformed chunked encoding: trailers too large",
                             deadline, /*out=*/nullptr);
  }

  BufferedStream& in_;
  std::uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

BufferedStream::BufferedStream(std::unique_ptr<ByteStream> stream)
    : stream_(std::move(stream)), buffer_(kBufferSize) {}

Result<bool> BufferedStream::fill(const Deadline& deadline) {
  begin_ = 0;
  end_ = 0;
  auto n = stream_->read(buffer_, deadline);
  if (!n) return fail(std::move(n.error()));
  end_ = *n;
  return *n > 0;
}

Result<std::size_t> BufferedStream::read(std::span<std::uint8_t> buffer, const Deadline& deadline) {
  if (buffer.empty()) return 0;
  // Once the buffer is spent, body bytes come straight from the connection, never more than
  // the caller asked for: a reader that stops at a limit leaves the rest unread.
  if (begin_ == end_) return stream_->read(buffer, deadline);
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::optional<std::string>> BufferedStream::readLine(std::size_t limit,
                                                            std::string_view too_long,
                                                            const Deadline& deadline) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill(deadline);
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        if (line.empty()) return std::optional<std::string>();
        return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
      }
    }
    const auto* start = buffer_.data() + begin_;
    const auto* stop = buffer_.data() + end_;
    const auto* feed = std::find(start, stop, std::uint8_t{'\n'});
    const auto taken = static_cast<std::size_t>(feed - start);
    if (line.size() + taken + (feed != stop ? 1 : 0) > limit) {
      return fail(std::string(too_long), ErrorCode::kResponseMalformed);
    }
    line.append(reinterpret_cast<const char*>(start), taken);
    begin_ += taken;
    if (feed != stop) {
      ++begin_;
      if (line.ends_with('\r')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
  }
}

Result<ResponseHead> readResponseHead(BufferedStream& in, const Deadline& deadline) {
  std::size_t budget = kMaxHeaderBytes;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimResponses) return fail("too many 1xx informational responses");
    auto line = in.readLine(budget, kHeadersTooLarge, deadline);
    if (!line) return fail(std::move(line.error()));
    if (!*line)
      return fail("server closed the connection before sending a response",
                  ErrorCode::kResponseIncomplete);
    budget -= std::min(budget, (*line)->size() + 2);
    auto status = parseStatusLine(**line);
    if (!status) return fail(std::move(status.error()));
    ResponseHead head{*status, {}};
    if (auto read = readHeaderSection(in, budget, kHeadersTooLarge, deadline, &head.headers);
        !read) {
      return fail(std::move(read.error()));
    }
    if (*status >= 100 && *status <= 199 && *status != 101) continue;
    return head;
  }
}

Result<std::unique_ptr<ByteSource>> bodyFraming(BufferedStream& in, std::string_view method,
                                                const ResponseHead& head) {
  const int status = head.status;
  if (method == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304) {
    return std::make_unique<EmptyBody>();
  }
  const auto encodings = head.headers.values("Transfer-Encoding");
  if (encodings.size() > 1) return fail("too many transfer encodings");
  if (encodings.size() == 1) {
    // Chunked framing overrides any Content-Length.
    if (!equalsIgnoringCase(trimBlanks(encodings[0]), "chunked")) {
      return fail("unsupported transfer encoding " + quotedExcerpt(encodings[0]));
    }
    return std::make_unique<ChunkedBody>(in);
  }
  const auto lengths = head.headers.values("Content-Length");
  if (lengths.empty()) return std::make_unique<UntilCloseBody>(in);
  const std::string_view first = trimBlanks(lengths[0]);
  for (std::string_view other : lengths) {
    if (trimBlanks(other) != first) {
      return fail("message cannot contain multiple Content-Length headers");
    }
  }
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), length);
  if (first.empty() || !std::ranges::all_of(first, isAsciiDigit) || ec != std::errc() ||
      end != first.data() + first.size() || length > (std::uint64_t{1} << 62)) {
    return fail("bad Content-Length " + quotedExcerpt(first));
  }
  if (length == 0) return std::make_unique<EmptyBody>();
  return std::make_unique<LengthBody>(in, length);
}

}  // namespace varlow

#pragma once

// A second HTTP/1.1 response reader, for tests only: it takes the whole response at once and
// follows RFC 9112 step by step, with no concern for speed, so that the real reader can be
// checked against it. Where the RFC leaves a choice, it makes the same choice as the real
// reader (a bare LF ends a line; obsolete folding is joined with one blank; a control byte other
// than the tab in a value, a transfer coding other than chunked, differing Content-Length values
// and more than five interim responses are refused; the reason phrase is ignored; any
// three-digit status from 100 up is taken; blanks may end a chunk size line).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varlow::test {

struct ReferenceResponse {
  bool ok = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical keys, in order
  std::string body;
};

class ReferenceReader {
 public:
  explicit ReferenceReader(std::string_view wire) : rest_(wire) {}

  ReferenceResponse read(bool headRequest) {
    ReferenceResponse r;
    // Interim 1xx responses (but 101, which ends HTTP/1.1 on the connection) come first.
    for (int interim = 0;; ++interim) {
      if (interim > 5) return {};
      auto line = nextLine();
      if (!line) return {};
      auto status = statusLine(*line);
      if (!status) return {};
      r.headers.clear();
      if (!fieldSection(r.headers)) return {};
      r.status = *status;
      if (r.status < 100 || r.status > 199 || r.status == 101) break;
    }
    // Section 6.3, in its order.
    if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    std::vector<std::string> te, cl;
    for (const auto& [k, v] : r.headers) {
      if (k == "Transfer-Encoding") te.push_back(v);
      if (k == "Content-Length") cl.push_back(v);
    }
    if (!te.empty()) {
      if (te.size() != 1 || !sameIgnoringCase(te[0], "chunked")) return {};
      if (!chunked(r.body)) return {};
    } else if (!cl.empty()) {
      for (const std::string& v : cl) {
        if (v != cl[0]) return {};
      }
      std::uint64_t n = 0;
      if (cl[0].empty()) return {};
      for (char c : cl[0]) {
        if (c < '0' || c > '9' || n > (std::uint64_t{1} << 58)) return {};
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (n > rest_.size()) return {};  // incomplete: the connection closed too early
      r.body = std::string(rest_.substr(0, static_cast<std::size_t>(n)));
    } else {
      r.body = std::string(rest_);
    }
    r.ok = true;
    return r;
  }

 private:
  static bool tchar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  }
  static bool hexdig(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool ows(char c) { return c == ' ' || c == '\t'; }
  static bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  static std::string canonical(std::string_view key) {
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      upper = c == '-';
    }
    return out;
  }

  // Section 2.2: CRLF ends a line, and so may a bare LF (its CR, if any, is dropped).
  std::optional<std::string_view> nextLine() {
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // status-line = HTTP-version SP status-code SP [ reason-phrase ]; the SP after the code is
  // tolerated when nothing follows it.
  static std::optional<int> statusLine(std::string_view line) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ') {
      return std::nullopt;
    }
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::nullopt;
      status = status * 10 + (line[i] - '0');
    }
    if (status < 100) return std::nullopt;
    if (line.size() > 12 && line[12] != ' ') return std::nullopt;
    return status;
  }

  // Field lines up to the empty line (section 5). Obsolete line folding is first replaced by
  // one SP (5.2); then each field line is name ":" OWS value OWS, name a token, value of VCHAR,
  // obs-text, SP and HTAB only.
  bool fieldSection(std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::string> logical;
    for (;;) {
      auto line = nextLine();
      if (!line) return false;
      if (line->empty()) break;
      if (ows(line->front())) {
        if (logical.empty()) return false;
        std::string& prev = logical.back();
        while (!prev.empty() && ows(prev.back())) prev.pop_back();
        std::string_view more = *line;
        while (!more.empty() && ows(more.front())) more.remove_prefix(1);
        prev.append(" ").append(more);
      } else {
        logical.emplace_back(*line);
      }
    }
    for (const std::string& l : logical) {
      const std::size_t colon = l.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      for (std::size_t i = 0; i < colon; ++i) {
        if (!tchar(static_cast<unsigned char>(l[i]))) return false;
      }
      std::string_view value = std::string_view(l).substr(colon + 1);
      while (!value.empty() && ows(value.front())) value.remove_prefix(1);
      while (!value.empty() && ows(value.back())) value.remove_suffix(1);
      for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      }
      out.emplace_back(canonical(std::string_view(l).substr(0, colon)), std::string(value));
    }
    return true;
  }

  // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), the value a
  // token or a quoted-string.
  static bool chunkExtensions(std::string_view s) {
    auto skipBws = [&] {
      while (!s.empty() && ows(s.front())) s.remove_prefix(1);
    };
    auto token = [&] {
      std::size_t n = 0;
      while (n < s.size() && tchar(static_cast<unsigned char>(s[n]))) ++n;
      s.remove_prefix(n);
      return n > 0;
    };
    for (;;) {
      skipBws();
      if (s.empty()) return true;
      if (s.front() != ';') return false;
      s.remove_prefix(1);
      skipBws();
      if (!token()) return false;
      skipBws();
      if (s.empty() || s.front() != '=') continue;
      s.remove_prefix(1);
      skipBws();
      if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        for (;;) {
          if (s.empty()) return false;
          const auto c = static_cast<unsigned char>(s.front());
          s.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (s.empty()) return false;
            const auto q = static_cast<unsigned char>(s.front());
            if ((q < 0x20 && q != '\t') || q == 0x7f) return false;
            s.remove_prefix(1);
          } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
          }
        }
      } else if (!token()) {
        return false;
      }
    }
  }

  // Section 7.1: chunks until the last (size 0), then the trailer section and its empty line.
  bool chunked(std::string& body) {
    for (;;) {
      auto line = nextLine();
      if (!line) return false;
      std::size_t n = 0;
      std::uint64_t size = 0;
      while (n < line->size() && hexdig((*line)[n])) {
        const char c = (*line)[n];
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        size = size * 16 + static_cast<std::uint64_t>(digit);
        if (size > (std::uint64_t{1} << 58)) return false;
        ++n;
      }
      if (n == 0 || !chunkExtensions(line->substr(n))) return false;
      if (size == 0) {
        std::vector<std::pair<std::string, std::string>> trailers;
        return fieldSection(trailers);
      }
      if (size > rest_.size()) return false;
      body.append(rest_.substr(0, static_cast<std::size_t>(size)));
      rest_.remove_prefix(static_cast<std::size_t>(size));
      auto end = nextLine();
      if (!end || !end->empty()) return false;
    }
  }

  std::string_view rest_;
};

}  // namespace varlow::test

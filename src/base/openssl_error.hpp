#pragma once

#include <string>
#include <string_view>

namespace varlow {

// The text of the oldest error on this thread's OpenSSL queue ("error:0480006C:PEM
// routines::no start line"), or "" when the queue is empty. The queue is left empty either way,
// so nothing stale reaches the next caller that reads it.
std::string drainOpenSslErrors();

// `what`, followed by ": " and the oldest queued error when there is one; the queue is left
// empty. For the call site that just saw an OpenSSL call fail.
std::string openSslFailure(std::string_view what);

// Everything raised on this thread's queue while the mark lives is dropped when it ends, and
// what was queued before stays: for work whose failures are answers (a verification that does
// not match), not faults that a later reader of the queue should see.
class OpenSslErrorMark {
 public:
  OpenSslErrorMark();
  ~OpenSslErrorMark();
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};

}  // namespace varlow

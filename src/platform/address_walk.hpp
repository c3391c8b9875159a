#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/trace.hpp"

namespace varlow::platform {

// How long the other address family waits for the first attempt before joining in (RFC 8305's
// connection attempt delay, at the length HTTP clients commonly use).
inline constexpr std::chrono::milliseconds kFamilyFallbackDelay{300};
// The least time an address is given while there is that much left: a share cut shorter would
// give up on peers that are merely slow, and a dead address is better skipped late than a live
// one never reached.
inline constexpr std::chrono::seconds kMinimumAddressShare{2};

// The deadline of one attempt when `untried` addresses (this one included) still share what is
// left of `overall`: an equal share, at least kMinimumAddressShare, never past `overall`. Without
// a limit there is nothing to share.
inline Deadline addressShare(const Deadline& overall, std::size_t untried) {
  auto left = overall.remaining();
  if (!left || untried == 0) return overall;
  Deadline::Clock::duration share = *left / static_cast<Deadline::Clock::rep>(untried);
  if (share < kMinimumAddressShare) {
    share = std::min<Deadline::Clock::duration>(*left, kMinimumAddressShare);
  }
  return overall.earlier(Deadline::after(share));
}

// Connects to one address of a resolver's answer (an addrinfo list, on any system), racing the
// two address families in the manner of RFC 8305 ("Happy Eyeballs"), and returns the first
// connection made; the attempts still going are closed.
//
// The addresses of the first address's family are tried one after the other in the resolver's
// order; the other family's, in their order too, join kFamilyFallbackDelay after the first
// attempt began (at once if the first family has failed by then), so a network with one broken
// family costs that delay rather than the request. The two families run side by side, so each
// attempt gets a share of the time left among the addresses of its own family not yet tried
// (addressShare): an address that never answers leaves time for the next one.
//
// Errors: "context deadline exceeded" once `deadline` has passed; when every address has failed,
// the first failure of the first family, which is the address the resolver preferred; an empty
// list fails with `noAddresses`.
//
// `system` does the socket work, one non-blocking connect per attempt:
//   start(const AddressInfo&) -> Result<Pending>: a connect begun (or already made);
//   waitAny(std::span<Pending* const>, const Deadline& until) -> Result<std::optional<size_t>>:
//     the index of an attempt that has ended, well or badly, or nullopt once `until` has passed;
//   finish(Pending&&) -> Result<Pending>: the connection, or the reason the attempt failed;
//   timedOut(const Pending&) -> Error: the failure of an attempt whose share has run out.
template <class AddressInfo, class System>
auto raceToConnect(const AddressInfo* addresses, const Deadline& deadline, System& system,
                   std::string noAddresses) -> decltype(system.start(*addresses)) {
  using Pending = typename decltype(system.start(*addresses))::value_type;
  struct Lane {
    std::vector<const AddressInfo*> addresses;
    std::size_t next = 0;  // the first address not yet tried
    std::optional<Pending> attempt;
    Deadline attempt_deadline;
    std::optional<Error> first_failure;

    bool exhausted() const { return !attempt && next == addresses.size(); }
    void failed(Error error) {
      trace::eventWith(trace::name::kConnect, trace::Outcome::kFailed,
                       [&] { return "attempt: " + error.text; });
      attempt.reset();
      if (!first_failure) first_failure = std::move(error);
    }
  };

  if (auto left = deadline.check(); !left) return fail(left.error());
  if (!addresses) return fail(std::move(noAddresses));
  std::array<Lane, 2> lanes;  // the first address's family, then the other
  for (const AddressInfo* address = addresses; address; address = address->ai_next) {
    lanes[address->ai_family == addresses->ai_family ? 0 : 1].addresses.push_back(address);
  }
  Lane& first = lanes[0];
  Lane& other = lanes[1];
  const Deadline fallback = Deadline::after(kFamilyFallbackDelay);

  for (;;) {
    // A lane with nothing going begins its next address; one that fails at once (no route, no
    // socket) gives way to the next straight away.
    for (Lane& lane : lanes) {
      const bool open = &lane == &first || fallback.expired() || first.exhausted();
      while (open && !lane.attempt && lane.next < lane.addresses.size()) {
        if (auto left = deadline.check(); !left) return fail(left.error());
        lane.attempt_deadline = addressShare(deadline, lane.addresses.size() - lane.next);
        auto started = system.start(*lane.addresses[lane.next++]);
        if (started) {
          lane.attempt.emplace(std::move(*started));
        } else {
          lane.failed(std::move(started.error()));
        }
      }
    }
    if (first.exhausted() && other.exhausted()) {
      if (auto left = deadline.check(); !left) return fail(left.error());
      return fail(std::move(first.first_failure ? *first.first_failure : *other.first_failure));
    }

    std::array<Pending*, 2> waiting{};
    std::array<Lane*, 2> lane_of{};
    std::size_t count = 0;
    Deadline until = deadline;
    for (Lane& lane : lanes) {
      if (!lane.attempt) continue;
      waiting[count] = &*lane.attempt;
      lane_of[count++] = &lane;
      until = until.earlier(lane.attempt_deadline);
    }
    if (other.next == 0 && !other.addresses.empty()) until = until.earlier(fallback);

    auto ended = system.waitAny(std::span<Pending* const>(waiting.data(), count), until);
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) {
      Lane& lane = *lane_of[**ended];
      auto connected = system.finish(std::move(*lane.attempt));
      if (connected) return connected;  // the other lane's attempt is closed with `lanes`
      lane.failed(std::move(connected.error()));
      continue;
    }
    if (auto left = deadline.check(); !left) return fail(left.error());
    for (Lane& lane : lanes) {
      if (lane.attempt && lane.attempt_deadline.expired()) {
        lane.failed(system.timedOut(*lane.attempt));
      }
    }
  }
}

}  // namespace varlow::platform

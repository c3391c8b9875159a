#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace varlow::platform {

// Tries each address of a resolver's answer (an addrinfo list, on any system) with `attempt`
// until one connects, in the resolver's order. The first failure is the one reported, as it is
// the address the resolver preferred; once the deadline has passed no further address is tried;
// an empty list fails with `noAddresses`.
template <class AddressInfo, class Attempt>
auto firstThatConnects(const AddressInfo* addresses, const Deadline& deadline, Attempt&& attempt,
                       std::string noAddresses) -> decltype(attempt(*addresses)) {
  std::optional<Error> first_failure;
  for (const AddressInfo* address = addresses; address; address = address->ai_next) {
    auto connected = attempt(*address);
    if (connected) return connected;
    if (deadline.expired()) return fail(kDeadlineExceeded);
    if (!first_failure) first_failure = std::move(connected.error());
  }
  if (!first_failure) return fail(std::move(noAddresses));
  return fail(std::move(*first_failure));
}

}  // namespace varlow::platform

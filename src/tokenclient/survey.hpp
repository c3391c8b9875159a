#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "tokenclient/discovery.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// What a module shows before a token is chosen and before any session: the answers behind
// TokenClient::open, for a report on why it would or would not open.
struct ModuleSurvey {
  std::string path;  // canonical, as loaded
  CK_INFO info{};
  CK_VERSION interfaceVersion{};
  std::vector<TokenSlot> tokens;  // every token-present slot, in the module's order
  // The other slots (a reader without a card), which the token choice never sees; best effort:
  // empty when the module will not list or describe them.
  std::vector<std::pair<CK_SLOT_ID, CK_SLOT_INFO>> emptySlots;
  // The refusal of the token choice without a selector, with TokenClient::open's text; none when
  // exactly one initialised token is present.
  std::optional<Error> choice;
  // The token that choice takes, when it takes one.
  std::optional<CK_SLOT_ID> chosen;
  // Several initialised tokens are present: a client given a wanted certificate may still pick
  // one of them.
  bool severalTokens = false;
  // The module, still loaded and initialised, for TokenClient::open to go on with; its end
  // finalises (when ours) and unloads it.
  std::unique_ptr<Module> module;
};

// Loads and initialises the module as TokenClient::open does, asks for the module's information
// and describes every token-present slot, and keeps the module for the client's open. No session
// is opened. The errors are those of TokenClient::open before the token choice.
Result<ModuleSurvey> surveyModule(const std::string& modulePath, const Deadline& deadline);

}  // namespace varlow

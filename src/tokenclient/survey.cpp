/*
 * Gathers what a module offers into one ModuleSurvey: its path, version and info, its tokens, its
 * empty slots and the token an open would pick. Failing to load the module or to discover tokens
 * ends the survey with an error, whereas trouble with empty slots or with the choice still gives a
 * result. One deadline covers the whole run.
 */
#include "tokenclient/survey.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "tokenclient/module.hpp"

namespace varlow {
namespace {

// Best effort: a failed listing gives an empty result, and a slot whose info cannot be read is
// left out.
std::vector<std::pair<CK_SLOT_ID, CK_SLOT_INFO>> slotsWithoutToken(
    const ModuleFunctions& fn, const std::vector<TokenSlot>& tokens, const Deadline& deadline) {
  std::vector<std::pair<CK_SLOT_ID, CK_SLOT_INFO>> empty;
  CK_ULONG count = 0;
  // With a null buffer the call only reports how many slots there are.
  auto rv = ModuleFunctions::callInTime(deadline, fn.getSlotList, CK_FALSE,
                                        static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
  if (!rv || *rv != CKR_OK || count == 0) return empty;
  std::vector<CK_SLOT_ID> all(count);
  rv = ModuleFunctions::callInTime(deadline, fn.getSlotList, CK_FALSE, all.data(), &count);
  if (!rv || *rv != CKR_OK) return empty;
  // The second count may differ from the first. If it falls from 3 to 2, the unused third entry,
  // still 0, would otherwise pass for slot 0.
  all.resize(std::min<std::size_t>(count, all.size()));
  for (CK_SLOT_ID id : all) {
    bool has_token = std::any_of(tokens.begin(), tokens.end(),
                                 [&](const TokenSlot& token) { return token.id == id; });
    if (has_token) continue;
    CK_SLOT_INFO info{};
    rv = ModuleFunctions::callInTime(deadline, fn.getSlotInfo, id, &info);
    if (rv && *rv == CKR_OK) empty.emplace_back(id, info);
  }
  return empty;
}

}  // namespace

Result<ModuleSurvey> surveyModule(const std::string& modulePath, const Deadline& deadline) {
  auto ready = loadAndInitialize(modulePath, deadline);
  if (!ready) return fail(ready.error());
  ModuleSurvey survey;
  survey.path = std::move(ready->path);
  survey.interfaceVersion = ready->module->interfaceVersion();
  auto tokens = discoverSlots(*ready->module, deadline, &survey.info);
  if (!tokens) return fail(tokens.error());
  survey.tokens = std::move(*tokens);
  survey.emptySlots = slotsWithoutToken(ready->module->functions(), survey.tokens, deadline);
  // The same rule, and text, as the client's open with no selector.
  if (auto chosen = chooseToken(survey.tokens, ""); chosen) {
    survey.chosen = chosen->id;
  } else {
    // Having no single choice is a finding, kept beside the tokens. More than one candidate tells
    // an ambiguous choice from no match.
    survey.choice = chosen.error();
    auto candidates = candidateTokens(survey.tokens, "");
    survey.severalTokens = candidates && candidates->size() > 1;
  }
  // Moved last, because the calls above still use ready->module.
  survey.module = std::move(ready->module);
  return survey;
}

}  // namespace varlow

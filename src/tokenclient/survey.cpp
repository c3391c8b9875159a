#include "tokenclient/survey.hpp"

#include <utility>

#include "tokenclient/module.hpp"

namespace varlow {

Result<ModuleSurvey> surveyModule(const std::string& modulePath, const Deadline& deadline) {
  auto ready = loadAndInitialize(modulePath, deadline);
  if (!ready) return fail(ready.error());
  ModuleSurvey survey;
  survey.path = std::move(ready->path);
  survey.interfaceVersion = ready->module->interfaceVersion();
  auto tokens = discoverSlots(*ready->module, deadline, &survey.info);
  if (!tokens) return fail(tokens.error());
  survey.tokens = std::move(*tokens);
  // The same rule, and text, as the client's open with no selector.
  if (auto chosen = chooseToken(survey.tokens, ""); !chosen) survey.choice = chosen.error();
  if (auto unloaded = ready->module->unload(); !unloaded) return fail(unloaded.error());
  return survey;
}

}  // namespace varlow

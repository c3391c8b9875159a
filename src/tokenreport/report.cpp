/*
 * Finds the first problem with a stage, skipping those without one.
 */
#include "tokenreport/report.hpp"

namespace varlow::tokenreport {

std::string Report::stage() const {
  for (const Problem& p : problems) {
    if (!p.stage.empty()) return p.stage;
  }
  return {};
}

}  // namespace varlow::tokenreport

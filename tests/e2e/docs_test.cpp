// The documentation against the code it describes, where the code holds the facts: a table
// written twice drifts, so the code's copy is the one the pages must show.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/trace.hpp"

namespace varlow::testing {
namespace {

std::string readSourceFile(const std::string& path) {
  std::ifstream in(VARLOW_SOURCE_DIR "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Docs, TroubleshootingShowsTheTraceTableOfEvents) {
  const std::string page = readSourceFile("docs/troubleshooting.md");
  ASSERT_FALSE(page.empty());
  const std::string table = trace::eventTableMarkdown();
  EXPECT_NE(page.find("\n\n" + table + "\n"), std::string::npos)
      << "docs/troubleshooting.md should hold the table of events as the code has it:\n"
      << table;
}

}  // namespace
}  // namespace varlow::testing

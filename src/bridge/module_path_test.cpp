/*
 * Checks joinPath alone, as a table of elements, separator and expected path. The separator is an
 * argument, so Windows and slash paths are both tested on whatever system runs the tests.
 */
#include "bridge/module_path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace varlow {
namespace {

TEST(JoinPath, CleansLikeAPathJoin) {
  struct Case {
    std::vector<std::string_view> elements;
    char separator;
    std::string_view joined;
  };
  // In "C:\Windows\.\x\.." the "." goes and ".." takes "x" with it, leaving C:\Windows. After "/"
  // there is nothing for ".." to remove, so it vanishes; in the relative ".." and "C:.." it has to
  // stay. An empty first element must not leave a leading separator, which would turn a relative
  // path into an absolute one.
  const Case kCases[] = {
      {{"C:\\Windows", "System32", "aetpkss1.dll"}, '\\', "C:\\Windows\\System32\\aetpkss1.dll"},
      {{"C:\\Windows\\", "System32", "aetpkss1.dll"}, '\\', "C:\\Windows\\System32\\aetpkss1.dll"},
      {{"C:\\Windows\\.\\x\\..", "System32", "aetpkss1.dll"},
       '\\',
       "C:\\Windows\\System32\\aetpkss1.dll"},
      {{"", "System32", "aetpkss1.dll"}, '\\', "System32\\aetpkss1.dll"},
      {{"", "System32", "aetpkss1.dll"}, '/', "System32/aetpkss1.dll"},
      {{"/opt//win/", "System32", "aetpkss1.dll"}, '/', "/opt/win/System32/aetpkss1.dll"},
      {{"/..", "System32", "aetpkss1.dll"}, '/', "/System32/aetpkss1.dll"},
      {{"..", "System32", "aetpkss1.dll"}, '/', "../System32/aetpkss1.dll"},
      {{"C:/Windows/", "System32", "aetpkss1.dll"}, '\\', "C:\\Windows\\System32\\aetpkss1.dll"},
      {{"C:..", "System32", "aetpkss1.dll"}, '\\', "C:..\\System32\\aetpkss1.dll"},
      {{"\\\\server\\share\\Windows", "System32", "aetpkss1.dll"},
       '\\',
       "\\server\\share\\Windows\\System32\\aetpkss1.dll"},  // no UNC volume in a join
      {{"", ""}, '/', ""},
      {{}, '\\', ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(joinPath(c.elements, c.separator), c.joined);
  }
}

}  // namespace
}  // namespace varlow

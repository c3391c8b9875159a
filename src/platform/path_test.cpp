#include "platform/path.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no wincrypt.h: its X509_NAME and others clash with OpenSSL's
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.hpp"
#include "support/test_os.hpp"

namespace varlow::platform {
namespace {

TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
    char separator = '/';
  };
  static constexpr Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//usr///lib//", "/usr/lib"},
      {"/usr/./lib/.", "/usr/lib"},
      {"/usr/lib/../share", "/usr/share"},
      {"/../../x", "/x"},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"\\windows\\\\system32\\.\\..\\system32\\aetpkss1.dll", "\\windows\\system32\\aetpkss1.dll",
       '\\'},
      {"System32\\aetpkss1.dll", "System32\\aetpkss1.dll", '\\'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in, c.separator), c.out);
  }
}

// Drive letters and UNC prefixes; the prefix is a volume unless a row says otherwise.
TEST(CleanWindowsPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
    UncPrefix unc = UncPrefix::kVolume;
  };
  static constexpr Case kCases[] = {
      {"", "."},
      {"c:/windows//system32/./x/..", "c:\\windows\\system32"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:", "C:."},
      {"C:a\\..", "C:."},
      {"C:..\\x", "C:..\\x"},  // relative to the drive's directory
      {"\\\\server\\share\\x\\..\\..\\y", "\\\\server\\share\\y"},
      {"//server/share", "\\\\server\\share\\"},
      {"\\\\server", "\\\\server\\"},
      {"\\\\server\\share\\x\\..\\..\\y", "\\server\\y", UncPrefix::kSeparators},
      {"//server/share/x", "\\server\\share\\x", UncPrefix::kSeparators},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanWindowsPath(c.in, c.unc), c.out);
  }
}

TEST(CanonicalPath, AbsoluteResolvedCleanedAndCaseKept) {
  namespace fs = std::filesystem;
  fs::path dir = test::makeTempDir("varlow-path");
  fs::create_directories(dir / "Real");
  { std::ofstream(dir / "Real" / "Module.so") << "x"; }
#ifdef _WIN32
  // Windows paths have one spelling per file: the system's separator, lower case.
  ASSERT_TRUE(CreateSymbolicLinkW((dir / "Link.so").wstring().c_str(),
                                  (dir / "Real" / "Module.so").wstring().c_str(), 0));
  auto canonical_dir = canonicalPath(dir.string());
  ASSERT_TRUE(canonical_dir);
  const std::string base = *canonical_dir;
  // Wine 8 makes the link but does not follow it when the file is opened through it.
  const bool links_followed = !test::underWine();
  const std::string module = base + "\\real\\module.so";
  const std::string gone = base + "\\gone.so";
#else
  const bool links_followed = true;
  fs::create_symlink(dir / "Real" / "Module.so", dir / "Link.so");
  const std::string base = fs::canonical(dir).string();
  const std::string module = base + "/Real/Module.so";
  const std::string gone = base + "/Gone.so";
#endif
  fs::path cwd = fs::current_path();
  fs::current_path(dir);

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Link.so", module},                 // relative, link resolved
      {"./Real//x/../Module.so", module},  // cleaned before resolving
      {"Missing/../Gone.so", gone},        // unresolvable: absolute and clean
      {module, module},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.in == "Link.so" && !links_followed) continue;
    auto path = canonicalPath(c.in);
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, c.out);
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// The module's presence check follows links, as the loader will: a link to a missing file is no
// module.
TEST(PathExists, FollowsLinks) {
  namespace fs = std::filesystem;
  fs::path dir = test::makeTempDir("varlow-exists");
  { std::ofstream(dir / "module.so") << "x"; }
#ifdef _WIN32
  if (test::underWine()) GTEST_SKIP() << "Wine 8 does not follow the links it makes";
  const auto link = [](const fs::path& from, const fs::path& to) {
    return CreateSymbolicLinkW(from.wstring().c_str(), to.wstring().c_str(), 0) != 0;
  };
#else
  const auto link = [](const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_symlink(to, from, error);
    return !error;
  };
#endif
  ASSERT_TRUE(link(dir / "good.so", dir / "module.so"));
  ASSERT_TRUE(link(dir / "dangling.so", dir / "gone.so"));
  EXPECT_TRUE(platform::pathExists((dir / "module.so").string()));
  EXPECT_TRUE(platform::pathExists((dir / "good.so").string()));
  EXPECT_FALSE(platform::pathExists((dir / "dangling.so").string()));
  EXPECT_FALSE(platform::pathExists((dir / "gone.so").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varlow::platform

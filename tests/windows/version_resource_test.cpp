// The version resource of each built Windows program, read back as Explorer's Details tab reads
// it (GetFileVersionInfoW, VerQueryValueW): the numbers and texts are the build's version.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_version.hpp"
#include "support/test_os.hpp"

namespace varlow::testing {
namespace {

// Holds the raw version block. VerQueryValueW returns pointers into `data`, so a Resource must
// outlive whatever was looked up in it.
struct Resource {
  std::vector<unsigned char> data;
  bool loaded = false;
};

// Asks for the size first, then reads the block into a buffer of that size. If either call fails,
// `loaded` stays false and the caller can report GetLastError.
Resource versionResource(const std::wstring& path) {
  Resource r;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return r;
  r.data.resize(size);
  r.loaded = GetFileVersionInfoW(path.c_str(), 0, size, r.data.data()) != 0;
  return r;
}

// A string of the U.S. English, Unicode block; "(absent)" when there is none.
std::wstring stringValue(Resource& r, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(r.data.data(), key.c_str(), &value, &length) || length == 0) {
    return L"(absent)";
  }
  // `value` points at null-terminated text inside the block; the returned string is a copy of it.
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(VersionResource, EachProgramCarriesTheBuildsVersion) {
  struct Case {
    const char* path;
    std::string name;
  };
  const Case kCases[] = {
      {VARLOW_BRIDGE_BINARY, std::string(build::kBridgeProgram)},
      {VARLOW_REPORT_BINARY, std::string(build::kReportProgram)},
  };
  // Widened once, since the resource strings are UTF-16.
  const std::wstring version = test::wideOf(std::string(build::kVersion));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Resource r = versionResource(test::wideOf(c.path));
    ASSERT_TRUE(r.loaded) << "no version resource, Windows error " << GetLastError();

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(r.data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Checked before any field is read through `fixed`.
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    // The fixed signature that marks a VS_FIXEDFILEINFO structure.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so the major number lands in the high word. Version 1.2.3
    // gives 0x00010002 here and 0x00030000 below, with the fourth number zero.
    const DWORD ms = MAKELONG(build::kVersionMinor, build::kVersionMajor);
    const DWORD ls = MAKELONG(0, build::kVersionPatch);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(stringValue(r, L"FileVersion"), version);
    EXPECT_EQ(stringValue(r, L"ProductVersion"), version);
    EXPECT_EQ(stringValue(r, L"OriginalFilename"), test::wideOf(c.name + ".exe"));
    EXPECT_EQ(stringValue(r, L"ProductName"), L"Varlow A3 bridge");
    // The description's wording is not pinned, only that there is one.
    EXPECT_NE(stringValue(r, L"FileDescription"), L"(absent)");
  }
}

}  // namespace
}  // namespace varlow::testing

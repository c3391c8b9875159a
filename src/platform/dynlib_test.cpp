#include "platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_os.hpp"

namespace varlow::platform {
namespace {

// Whether the library is still loaded in this process, without loading it.
bool loaded(const char* path) { return test::libraryLoaded(path); }

// Moves hand the library over and each load is undone exactly once: two owners of the same
// library hold two references, so an extra or a missing unload shows in whether it stays loaded.
TEST(DynamicLibrary, MovesHandTheLibraryOverAndUnloadOnce) {
  const char* path = test::shimPath();  // a library nothing else in this process loads
  ASSERT_FALSE(loaded(path));
  {
    auto first = DynamicLibrary::open(path);
    auto second = DynamicLibrary::open(path);
    ASSERT_TRUE(first && second);
    DynamicLibrary kept(std::move(*first));
    EXPECT_FALSE(first->loaded());
    EXPECT_TRUE(kept.loaded());
    EXPECT_NE(kept.symbol("C_GetFunctionList"), nullptr);
    EXPECT_EQ(kept.symbol("C_NoSuchFunction"), nullptr);
    {
      std::optional<DynamicLibrary> moved_from(std::move(*second));
      kept = std::move(*moved_from);  // unloads kept's first reference, takes the second
      EXPECT_FALSE(moved_from->loaded());
      EXPECT_EQ(moved_from->symbol("C_GetFunctionList"), nullptr);
    }  // the moved-from owner ends without unloading anything
    EXPECT_TRUE(loaded(path));
    kept = DynamicLibrary();  // taking over nothing unloads what it held
    EXPECT_FALSE(loaded(path));
  }
  EXPECT_FALSE(loaded(path));

  auto missing = DynamicLibrary::open("/nonexistent/varlow/libmissing.so");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());  // the system's message
}

}  // namespace
}  // namespace varlow::platform

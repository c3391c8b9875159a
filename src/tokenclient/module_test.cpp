// Loading a module and who finalises it: the client finalises only what its own C_Initialize
// initialised.

#include "tokenclient/module.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/path.hpp"
#include "support/test_os.hpp"
#include "support/token_client_fixture.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/text.hpp"

namespace varlow::test {
namespace {

using platform::canonicalPath;

TEST(TokenClientOpen, LoadFailuresQuoteTheCanonicalPath) {
  // A library this process has loaded (on Windows, with OpenSSL linked in, the program itself).
  const std::string loaded = test::libraryPathOf(reinterpret_cast<void*>(&EVP_sha256));
  ASSERT_FALSE(loaded.empty());
  auto libcrypto = canonicalPath(loaded);
  ASSERT_TRUE(libcrypto);
  auto cwd = canonicalPath(".");
  ASSERT_TRUE(cwd);
  auto outside = canonicalPath("missing-dir/../libp11.so");
#ifdef _WIN32
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, *cwd + separator + "libp11.so");
  // Absolute paths are the system's own: on Windows, of the current drive.
  auto nowhere = canonicalPath("/nonexistent/varlow/libp11.so");
  const std::string directory = std::filesystem::temp_directory_path().string();
  auto directory_canonical = canonicalPath(directory);
  ASSERT_TRUE(nowhere && directory_canonical);

  struct Case {
    std::string path;
    std::string error;  // a prefix when `exact` is false
    bool exact;
  };
  const Case cases[] = {
      {"/nonexistent/varlow/libp11.so", "pkcs11: load " + varlow::quotedEscaped(*nowhere) + ": ",
       false},
      {directory, "pkcs11: load " + varlow::quotedEscaped(*directory_canonical) + ": ", false},
      {"missing-dir/../libp11.so", "pkcs11: load " + varlow::quotedEscaped(*outside) + ": ", false},
      {*libcrypto,
       "pkcs11: load " + varlow::quotedEscaped(*libcrypto) +
           ": module exports neither C_GetInterface nor C_GetFunctionList",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OpenSettings settings;
    settings.modulePath = c.path;
    auto client = TokenClient::open(Deadline::none(), settings);
    ASSERT_FALSE(client);
    if (c.exact) {
      EXPECT_EQ(client.error().text, c.error);
    } else {
      EXPECT_EQ(client.error().text.substr(0, c.error.size()), c.error);
      EXPECT_GT(client.error().text.size(), c.error.size());  // the system's reason follows
    }
  }
}

TEST_F(TokenClientTest, ModuleAlreadyInitialisedIsNotFinalised) {
  ShimFiles files = shim("fail_after C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED");
  RunPin pin;
  auto client = openClient(pin.supplier());
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  EXPECT_TRUE(keys) << keys.error().text;
  EXPECT_TRUE(client->close());
  EXPECT_EQ(files.count("C_Initialize"), 1u);
  EXPECT_EQ(files.count("C_Finalize"), 0u);
  EXPECT_EQ(files.count("C_Login"), 1u);
  EXPECT_FALSE(moduleLoaded(shimPath()));

  // SoftHSM2 was really initialised behind the shim and is still: whoever did it finalises.
  ASSERT_TRUE(test::libraryLoaded(test::kSoftHsmModule));
  test::TestLibrary softhsm(test::kSoftHsmModule);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(softhsm.symbol("C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Another user of SoftHSM2 in the process (directly, not through the shim, which would finalise
// it) keeps it initialised and logged in; the client then neither needs the PIN twice nor
// finalises what is not its own.
TEST_F(TokenClientTest, ModuleInitialisedByOthersIsLeftInitialised) {
  test::TestLibrary library(test::kSoftHsmModule);
  ASSERT_TRUE(library);
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(library.symbol("C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get_list(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  CK_SESSION_HANDLE theirs = 0;
  for (CK_ULONG i = 0; i < count && !theirs; ++i) {
    CK_TOKEN_INFO token{};
    ASSERT_EQ(f->C_GetTokenInfo(slots[i], &token), CKR_OK);
    if (token.flags & CKF_USER_PIN_INITIALIZED) {
      ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &theirs), CKR_OK);
    }
  }
  ASSERT_NE(theirs, 0u);
  std::string pin_bytes(kPin);
  ASSERT_EQ(f->C_Login(theirs, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_bytes.data()),
                       pin_bytes.size()),
            CKR_OK);

  RunPin pin;
  OpenSettings s = settings(pin.supplier(), test::kSoftHsmModule);
  s.tokenLabel = token_->label();  // SoftHSM2's uninitialised slot is in the list here
  s.idleReuse = std::chrono::seconds(0);
  auto client = TokenClient::open(Deadline::none(), s);
  ASSERT_TRUE(client) << client.error().text;
  // CKR_USER_ALREADY_LOGGED_IN counts as a login; the later sessions confirm it through
  // C_GetSessionInfo and ask for no PIN.
  CertificateEnumeration found = (*client)->enumerateCertificates(Deadline::none());
  EXPECT_EQ(found.certificates.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto keys = (*client)->findPrivateKeys(Deadline::none());
  EXPECT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(pin.requests(), 1);
  EXPECT_TRUE((*client)->close());

  CK_INFO info{};
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);  // still initialised: C_Finalize was not ours to call
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace varlow::test

// The test module in front of SoftHSM2: forwarding, slots, scripted answers, the call log, and
// the token the fixture builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shim loaded as a client loads a module; closed (and unloaded) at scope end.
class Loaded {
 public:
  // EXPECT records a failed load and lets the constructor finish, so tests go on to check what
  // they get from the module.
  explicit Loaded(const char* path = shimPath()) : library_(path) {
    EXPECT_TRUE(library_) << "cannot load " << path;
  }

  // Gives the bare address; the caller casts it to the function type of that name.
  void* symbol(const char* name) const { return library_.symbol(name); }

  // C_GetFunctionList's answer, null (with a failure recorded) when it fails.
  CK_FUNCTION_LIST* functions() const {
    // The one function looked up by name here; the calls after it go through the list it returns.
    // Each use adds one C_GetFunctionList line to the call log.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    // The && keeps a missing symbol from being called. list then stays null, which the tests stop
    // on with ASSERT_NE.
    EXPECT_TRUE(get != nullptr && get(&list) == CKR_OK);
    return list;
  }

 private:
  test::TestLibrary library_;
};

// The usual PKCS#11 pair of calls: a null buffer asks for the count, the second call fills the
// buffer. Each use therefore makes two C_GetSlotList calls.
std::vector<CK_SLOT_ID> slotList(CK_FUNCTION_LIST* f, CK_BBOOL token_present = CK_TRUE) {
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_GetSlotList(token_present, nullptr, &n), CKR_OK);
  std::vector<CK_SLOT_ID> slots(n);
  EXPECT_EQ(f->C_GetSlotList(token_present, slots.data(), &n), CKR_OK);
  // n is in and out: the second call sets it to the number of slots written, which may be smaller
  // than the buffer.
  slots.resize(n);
  return slots;
}

// Answers with a marker text instead of failing, so the caller's comparison with the expected
// label shows what went wrong.
std::string tokenLabel(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (f->C_GetTokenInfo(slot, &info) != CKR_OK) return "<no token info>";
  // The label field is 32 bytes padded with blanks and has no terminator, so its size is given
  // explicitly.
  std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
  // For "varlow-shim" the last non-blank is at index 10, so 11 characters are kept. For a label of
  // blanks find_last_not_of returns npos, and npos + 1 wraps to 0, giving an empty string.
  return label.substr(0, label.find_last_not_of(' ') + 1);
}

// Handles of the objects of one class that the session can see, 64 at most. Private keys show up
// after a login, so openAndLogIn comes first.
std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                   CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE attribute{CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(f->C_FindObjectsInit(session, &attribute, 1), CKR_OK);
  // This size is what the log prints as max=64; ForwardsAClientRunAndLogsItWithoutThePin expects
  // that line.
  std::vector<CK_OBJECT_HANDLE> objects(64);
  CK_ULONG found = 0;
  EXPECT_EQ(f->C_FindObjects(session, objects.data(), objects.size(), &found), CKR_OK);
  // A session holds one search at a time. Without ending this one, the next C_FindObjectsInit on
  // the session would be refused.
  EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
  objects.resize(found);
  return objects;
}

// Reads one attribute in two calls: with a null pValue the token reports the length, then the same
// structure, now pointing at a buffer of that length, receives the value. An attribute of length 0
// comes back as empty Bytes, which is how the certificate without an ID is recognised.
Bytes attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  EXPECT_EQ(f->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
  return value;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One token is built for the whole suite and shared; what differs per test is the configuration.
// Each test calls configure first and creates Loaded after it, so that the module meets that
// test's directives.
class ShimTest : public ::testing::Test {
 protected:
  // The tests count on exactly these objects: two private keys, four certificates (rsa, ec, no-id,
  // garbage) and one data object. Adding one here changes the numbers they expect.
  static void SetUpTestSuite() {
    // The PIN has 14 characters, which the tests expect in the log as pin_len=14. Both PINs
    // contain "Qz7", so one search of the log covers the two.
    token_ = new SoftHsmToken(SoftHsmToken::Options{
        .label = "varlow-shim", .pin = "Qz7-secret-pin", .so_pin = "so-Qz7-secret"});
    rsa_ = new SoftHsmToken::Credential(
        token_->addCredential(testpki::rsaKey(0, 2048), {0x01}, "rsa"));
    ec_ = new SoftHsmToken::Credential(token_->addCredential(testpki::ecKey(), {0x02}, "ec"));
    // A second certificate for the EC key, stored without an ID; its CKA_ID must read back empty.
    token_->importCertificate(
        testpki::makeCertificate({.subject = {{"CN", "no-id"}}, .key = ec_->key}), std::nullopt,
        "no-id");
    // Arbitrary bytes stored as a certificate's value. TokenHoldsTheFixturesObjects checks that
    // they come back unchanged.
    token_->importCertificateValue(Bytes{0x30, 0x03, 0x02, 0x01, 0x07}, Bytes{0x03}, "garbage");
    token_->importData(Bytes{'d', 'a', 't', 'a'}, "data");
    // Stays false when anything above throws.
    ready_ = true;
  }
  // GoogleTest still runs the tests after a failed suite setup. A fatal failure here skips the
  // test body, which would otherwise use null pointers.
  void SetUp() override { ASSERT_TRUE(ready_) << "the suite's token could not be set up"; }
  // Runs after a failed setup too; deleting a pointer that is still null does nothing.
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete token_;
  }

  // A shim configuration named after the running test.
  static ShimFiles configure(std::string_view directives) {
    // The test's name goes along with the directives, so the files of different tests can be told
    // apart. The returned ShimFiles gives access to the call log.
    return token_->writeShimConfig(directives,
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Initialises, opens a read-only session on the one visible token and logs in.
  static CK_SESSION_HANDLE openAndLogIn(CK_FUNCTION_LIST* f) {
    CK_C_INITIALIZE_ARGS args{};
    // Appears in the log as flags=0x2.
    args.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(f->C_Initialize(&args), CKR_OK);
    std::vector<CK_SLOT_ID> slots = slotList(f);
    // Holds with hide_uninitialized_slots in the configuration; without it SoftHSM2 lists two
    // slots. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(slots.size(), 1u);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // slots[0] below would read past the end of an empty list. The invalid handle makes the
    // caller's later calls fail.
    if (slots.empty()) return session;
    EXPECT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // A local string, because C_Login takes a pointer to non-const characters.
    std::string pin = token_->pin();
    EXPECT_EQ(
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        CKR_OK);
    return session;
  }

  // Static because GoogleTest makes a new ShimTest object for each test, while the token has to
  // last for the suite.
  static inline SoftHsmToken* token_ = nullptr;
  static inline SoftHsmToken::Credential* rsa_ = nullptr;
  static inline SoftHsmToken::Credential* ec_ = nullptr;
  static inline bool ready_ = false;
};

// Plays a whole client run through the shim: login, search, two kinds of signature and finalize.
// The first signature is checked outside the token with OpenSSL, then the log is compared with the
// calls made.
TEST_F(ShimTest, ForwardsAClientRunAndLogsItWithoutThePin) {
  ShimFiles shim = configure("hide_uninitialized_slots");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE session = openAndLogIn(f);

  std::vector<CK_OBJECT_HANDLE> keys = find(f, session, CKO_PRIVATE_KEY);
  EXPECT_EQ(keys.size(), 2u);
  CK_OBJECT_HANDLE rsa_key = CK_INVALID_HANDLE;
  // The order of handles from a search is not fixed, so the RSA key is found by its label.
  for (CK_OBJECT_HANDLE key : keys) {
    if (text(attribute(f, session, key, CKA_LABEL)) == "rsa") rsa_key = key;
  }
  ASSERT_NE(rsa_key, CK_INVALID_HANDLE);

  // PKCS#1 v1.5 over a SHA-256 DigestInfo (19 + 32 bytes); the certificate's key must verify it.
  Bytes digest_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Appends 51 - 19 = 32 bytes as the digest. The total of 51 is the data_len expected in the log.
  digest_info.resize(51, 0xab);
  // This mechanism pads and signs the bytes it is given without hashing them, so the caller
  // supplies the complete DigestInfo.
  CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f->C_SignInit(session, &pkcs1, rsa_key), CKR_OK);
  // A 2048-bit key gives signatures of 2048 / 8 = 256 bytes.
  Bytes signature(256);
  CK_ULONG signature_len = signature.size();
  ASSERT_EQ(
      f->C_Sign(session, digest_info.data(), digest_info.size(), signature.data(), &signature_len),
      CKR_OK);
  // The public half of the key the fixture put on the token, used here without the token.
  EvpPkeyCtxPtr verify(EVP_PKEY_CTX_new(rsa_->key, nullptr));
  Bytes recovered(256);
  std::size_t recovered_len = recovered.size();
  ASSERT_EQ(EVP_PKEY_verify_recover_init(verify.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING), 1);
  // Undoes the signature and its padding and returns the signed bytes. No digest is set on the
  // context, so the DigestInfo comes back whole and can be compared with the input.
  ASSERT_EQ(EVP_PKEY_verify_recover(verify.get(), recovered.data(), &recovered_len,
                                    signature.data(), signature_len),
            1);
  recovered.resize(recovered_len);
  EXPECT_EQ(recovered, digest_info);

  // The salt length of 48 equals the size of a SHA-384 digest. The three fields are distinct items
  // in the expected log line: hashAlg, mgf and sLen.
  CK_RSA_PKCS_PSS_PARAMS pss_params{CKM_SHA384, CKG_MGF1_SHA384, 48};
  CK_MECHANISM pss{CKM_RSA_PKCS_PSS, &pss_params, sizeof pss_params};
  // This mechanism also signs a finished digest, and its length must match the hash named in the
  // parameters, 48 bytes for SHA-384.
  Bytes digest(48, 0x5c);
  ASSERT_EQ(f->C_SignInit(session, &pss, rsa_key), CKR_OK);
  // signature_len is in and out: it gives the buffer size before the call and the signature size
  // after it, so it is set again for the second signature.
  signature_len = signature.size();
  EXPECT_EQ(f->C_Sign(session, digest.data(), digest.size(), signature.data(), &signature_len),
            CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);

  // Read after C_Finalize so that its line is in the log as well.
  std::string log = shim.text();
  // Each entry ends in a newline, so the return value has to be the last item on its line. The
  // order of the lines is not checked.
  for (const char* line : {
           "C_Initialize flags=0x2 rv=CKR_OK\n",
           "C_GetSlotList tokenPresent=1 count=1 rv=CKR_OK\n",
           "C_Login user=CKU_USER pin_len=14 rv=CKR_OK\n",
           "C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK\n",
           "C_FindObjects max=64 found=2 rv=CKR_OK\n",
           "C_SignInit mechanism=CKM_RSA_PKCS rv=CKR_OK\n",
           "C_Sign data_len=51 rv=CKR_OK\n",
           "C_SignInit mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA384 mgf=CKG_MGF1_SHA384 sLen=48 "
           "rv=CKR_OK\n",
           "C_Sign data_len=48 rv=CKR_OK\n",
           "C_Finalize rv=CKR_OK\n",
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_EQ(shim.count("C_Login"), 1u);
  EXPECT_EQ(shim.count("C_GetFunctionList"), 1u);
  // Searches for the distinctive start of the PIN instead of the whole, so a partly printed PIN is
  // caught too.
  EXPECT_THAT(log, Not(HasSubstr("Qz7")));
}

// Reads back what SetUpTestSuite stored, through the shim, and so checks the fixture that the
// other tests build on.
TEST_F(ShimTest, TokenHoldsTheFixturesObjects) {
  configure("hide_uninitialized_slots");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE session = openAndLogIn(f);

  struct Seen {
    Bytes id, value;
  };
  // Keyed by label. Two certificates with the same label would fall together, so the count of 4
  // below also shows that the labels differ.
  std::map<std::string, Seen> certificates;
  for (CK_OBJECT_HANDLE cert : find(f, session, CKO_CERTIFICATE)) {
    certificates[text(attribute(f, session, cert, CKA_LABEL))] = {
        attribute(f, session, cert, CKA_ID), attribute(f, session, cert, CKA_VALUE)};
  }
  ASSERT_EQ(certificates.size(), 4u);
  EXPECT_EQ(certificates["rsa"].value, rsa_->cert);
  EXPECT_EQ(certificates["rsa"].id, Bytes{0x01});
  EXPECT_EQ(certificates["ec"].value, ec_->cert);
  EXPECT_EQ(certificates["ec"].id, Bytes{0x02});
  EXPECT_EQ(certificates["no-id"].id, Bytes{});
  EXPECT_EQ(certificates["garbage"].value, (Bytes{0x30, 0x03, 0x02, 0x01, 0x07}));

  std::vector<CK_OBJECT_HANDLE> data = find(f, session, CKO_DATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(text(attribute(f, session, data[0], CKA_VALUE)), "data");

  for (CK_OBJECT_HANDLE key : find(f, session, CKO_PRIVATE_KEY)) {
    Bytes type = attribute(f, session, key, CKA_KEY_TYPE);
    // Starts as a value that is neither of the two expected types, so it cannot match by accident.
    CK_KEY_TYPE key_type = CKK_VENDOR_DEFINED;
    ASSERT_EQ(type.size(), sizeof key_type);
    // The attribute is a CK_KEY_TYPE in the machine's own layout. The size was checked just
    // before, and memcpy avoids reading the byte buffer through a pointer of another type.
    std::memcpy(&key_type, type.data(), sizeof key_type);
    // The label decides the expected type: "rsa" must be CKK_RSA, the other key CKK_EC.
    EXPECT_EQ(key_type, text(attribute(f, session, key, CKA_LABEL)) == "rsa" ? CKK_RSA : CKK_EC);
  }
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ShimTest, SlotsAsConfigured) {
  struct Case {
    const char* directives;
    std::size_t slots;
  };
  // Hiding takes SoftHSM2's two slots down to one, and the duplicate brings them back to two: 2 -
  // 1 + 1.
  static constexpr Case kCases[] = {
      {"", 2},  // SoftHSM2's own: the token and an uninitialised one
      {"hide_uninitialized_slots", 1},
      {"hide_uninitialized_slots\nduplicate_token_slot", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directives);
    // Written again for each case, before the module is loaded. Loaded lives inside the loop body,
    // so the previous module is closed by then.
    configure(c.directives);
    Loaded module;
    CK_FUNCTION_LIST* f = module.functions();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_SLOT_ID> slots = slotList(f);
    EXPECT_EQ(slots.size(), c.slots);
    // at() throws on an empty list where [] would read out of bounds. The token is expected first
    // in each of the three cases.
    EXPECT_EQ(tokenLabel(f, slots.at(0)), "varlow-shim");
    if (std::string_view(c.directives).find("duplicate") != std::string_view::npos) {
      // The second slot reaches the same token, sessions included.
      EXPECT_NE(slots.at(1), slots[0]);
      EXPECT_EQ(tokenLabel(f, slots[1]), "varlow-shim");
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      // Shows that the made-up slot ID is translated for C_OpenSession too, not just for
      // C_GetTokenInfo. C_Finalize ends the session.
      EXPECT_EQ(f->C_OpenSession(slots[1], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
}

// Covers a rule for a single call, an open-ended rule and one that acts after forwarding, checking
// each time what the token itself did.
TEST_F(ShimTest, ScriptedAnswersComeOnTheirCalls) {
  // Expected course: C_Login fails, then works; C_GetSessionInfo is real for calls 1 and 2 and
  // fails from call 3 on; C_CloseSession is carried out on call 1 but answered with an error.
  ShimFiles shim = configure(
      "hide_uninitialized_slots\n"
      "fail C_Login 1 CKR_PIN_LOCKED\n"
      "fail C_GetSessionInfo 3+ CKR_DEVICE_ERROR\n"
      "fail_after C_CloseSession 1 CKR_SESSION_HANDLE_INVALID");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  std::vector<CK_SLOT_ID> slots = slotList(f);
  ASSERT_EQ(slots.size(), 1u);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  std::string pin = token_->pin();
  auto login = [&] {
    return f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  };
  // Each use makes one C_GetSessionInfo call and so moves its count on; adding a check here shifts
  // where the 3+ rule starts.
  auto state = [&]() -> CK_RV {
    CK_SESSION_INFO info{};
    CK_RV rv = f->C_GetSessionInfo(session, &info);
    // Without the offset the public state, 0, would look like CKR_OK, and the logged-in state, 1,
    // like another return value. With it they become 0x1000 and 0x1001.
    return rv == CKR_OK ? 0x1000 + info.state : rv;  // the state, told apart from failures
  };

  // The scripted C_Login never reached the token: the session is still public.
  EXPECT_EQ(login(), CKR_PIN_LOCKED);
  EXPECT_EQ(state(), 0x1000 + CKS_RO_PUBLIC_SESSION);
  // The second call has no rule, so it reaches the token and the same PIN logs in.
  EXPECT_EQ(login(), CKR_OK);
  EXPECT_EQ(state(), 0x1000 + CKS_RO_USER_FUNCTIONS);
  // Third and fourth call: 3+ keeps answering with the error although the session is still open.
  EXPECT_EQ(state(), CKR_DEVICE_ERROR);
  EXPECT_EQ(state(), CKR_DEVICE_ERROR);
  // fail_after forwards: the session is closed although the answer says otherwise.
  EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  // No rule covers this second call. The same answer now comes from the token, because the first
  // call really closed the session.
  EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);

  // Scripted calls are logged like forwarded ones, with the answer the client got.
  EXPECT_EQ(shim.count("C_Login"), 2u);
  EXPECT_THAT(shim.text(), HasSubstr("C_Login user=CKU_USER pin_len=14 rv=CKR_PIN_LOCKED\n"));
}

// Scripted token flags reach C_GetTokenInfo's answer on top of what SoftHSM2 says, so a client
// sees a PIN on its final try without a single wrong PIN presented.
TEST_F(ShimTest, TokenFlagsAreAddedToTokenInfo) {
  // One flag by name and one in hexadecimal; 0x10000 is CKF_USER_PIN_COUNT_LOW. The two lines must
  // add up instead of the second replacing the first.
  ShimFiles shim = configure(
      "hide_uninitialized_slots\n"
      "token_flag CKF_USER_PIN_FINAL_TRY\n"
      "token_flag 0x10000");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(f->C_GetTokenInfo(slotList(f).at(0), &info), CKR_OK);
  // CKF_USER_PIN_LOCKED is in the mask but not in the expected value, so the check also shows that
  // no flag was set beyond the two configured.
  EXPECT_EQ(info.flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED),
            CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW);
  // What SoftHSM2 itself reports is kept.
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// An overstated length comes only where the client asks for a length; the values themselves
// and the other attributes' lengths are the target's.
TEST_F(ShimTest, OverstatedAttributeLengthsOnLengthQueries) {
  ShimFiles shim = configure(
      "hide_uninitialized_slots\n"
      "attribute_length CKA_VALUE 0xffffffff");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE session = openAndLogIn(f);
  std::vector<CK_OBJECT_HANDLE> data = find(f, session, CKO_DATA);
  ASSERT_EQ(data.size(), 1u);
  CK_ATTRIBUTE lengths[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(f->C_GetAttributeValue(session, data[0], lengths, 2), CKR_OK);
  EXPECT_EQ(lengths[0].ulValueLen, 0xffffffffUL);
  EXPECT_EQ(lengths[1].ulValueLen, 4u);
  char value[16] = {};
  CK_ATTRIBUTE fetch{CKA_VALUE, value, sizeof value};
  EXPECT_EQ(f->C_GetAttributeValue(session, data[0], &fetch, 1), CKR_OK);
  EXPECT_EQ(std::string(value, fetch.ulValueLen), "data");
  EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// A delayed call takes at least its delay, on its own call number only, and still gets its
// scripted answer; the other calls are not held up.
TEST_F(ShimTest, DelayedCallsComeLate) {
  using std::chrono::milliseconds;
  // C_GetSlotInfo has a rule for call 2 alone, C_GetTokenInfo one from call 2 on. Call 3 of
  // C_GetTokenInfo meets a delay and a fault at once and must show both.
  ShimFiles shim = configure(
      "hide_uninitialized_slots\n"
      "delay C_GetSlotInfo 2 300ms\n"
      "delay C_GetTokenInfo 2+ 300ms\n"
      "fail C_GetTokenInfo 3 CKR_DEVICE_ERROR");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  // The look-ups the module makes itself to hide slots must not use up call numbers, or the first
  // timed calls below would already meet a rule.
  CK_SLOT_ID slot = slotList(f).at(0);
  struct Case {
    bool token_info;  // C_GetTokenInfo, else C_GetSlotInfo
    CK_RV rv;
    bool slow;
  };
  // In call order, three per function. C_GetSlotInfo is fast, slow, fast; C_GetTokenInfo is fast,
  // slow, slow, the last with the scripted error. The rows cannot be reordered, since the rules go
  // by call number.
  static constexpr Case kCases[] = {
      {false, CKR_OK, false}, {false, CKR_OK, true}, {false, CKR_OK, false},
      {true, CKR_OK, false},  {true, CKR_OK, true},  {true, CKR_DEVICE_ERROR, true},
  };
  int call = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(++call);
    CK_SLOT_INFO slot_info;
    CK_TOKEN_INFO token_info;
    // A steady clock, so that a change of the system time cannot distort the measurement.
    auto start = std::chrono::steady_clock::now();
    CK_RV rv =
        c.token_info ? f->C_GetTokenInfo(slot, &token_info) : f->C_GetSlotInfo(slot, &slot_info);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rv, c.rv);
    if (c.slow) {
      // A lower bound alone, because a sleep may last longer than asked.
      EXPECT_GE(took, milliseconds(300));
    } else {
      EXPECT_LT(took, milliseconds(300));
    }
  }
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  // A delayed call is still one call in the log.
  EXPECT_EQ(shim.count("C_GetSlotInfo"), 3u);
  EXPECT_THAT(shim.text(),
              HasSubstr("C_GetTokenInfo slot=" + std::to_string(slot) + " rv=CKR_DEVICE_ERROR\n"));
}

TEST_F(ShimTest, InitializeAnsweredAsAlreadyInitializedReallyInitializes) {
  ShimFiles shim = configure("fail_after C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // The list can be read only if C_Initialize was forwarded. There are two slots because this
  // configuration does not hide the uninitialised one.
  EXPECT_EQ(slotList(f).size(), 2u);
  EXPECT_THAT(shim.text(), HasSubstr("C_Initialize args=null rv=CKR_CRYPTOKI_ALREADY_INITIALIZED"));
}

TEST_F(ShimTest, ANewConfigurationStartsFromAFinalizedModule) {
  // The client of the previous test was told the module was already initialised, so it never
  // finalised; the next client (or a new token) must still find a clean module.
  configure("fail_after C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED");
  {
    // The inner scope closes this module, still initialised, before the next token is set up.
    Loaded module;
    CK_FUNCTION_LIST* f = module.functions();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  }
  // Declared before the second module, so the module is unloaded first and the token goes after
  // it.
  SoftHsmToken other(SoftHsmToken::Options{.label = "other"});
  other.writeShimConfig("hide_uninitialized_slots");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  // Would be CKR_CRYPTOKI_ALREADY_INITIALIZED if anything of the first client's state had
  // survived.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  std::vector<CK_SLOT_ID> slots = slotList(f);
  ASSERT_EQ(slots.size(), 1u);
  // The label shows that the module now works on the new token and not on the suite's.
  EXPECT_EQ(tokenLabel(f, slots[0]), "other");
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// A dropped mechanism has to vanish from the list and from C_GetMechanismInfo alike, while its
// neighbours stay.
TEST_F(ShimTest, DroppedMechanismIsGoneAndMechanismInfoFailsOnCue) {
  configure(
      "hide_uninitialized_slots\n"
      "drop_mechanism CKM_RSA_PKCS\n"
      "fail C_GetMechanismInfo 2 CKR_FUNCTION_FAILED");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  std::vector<CK_SLOT_ID> slots = slotList(f);
  ASSERT_EQ(slots.size(), 1u);
  CK_ULONG n = 0;
  ASSERT_EQ(f->C_GetMechanismList(slots[0], nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> mechanisms(n);
  ASSERT_EQ(f->C_GetMechanismList(slots[0], mechanisms.data(), &n), CKR_OK);
  // Trims the buffer to the count from the second call, so that no zero entries are searched.
  mechanisms.resize(n);
  auto has = [&](CK_MECHANISM_TYPE m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };
  EXPECT_FALSE(has(CKM_RSA_PKCS));
  EXPECT_TRUE(has(CKM_RSA_PKCS_PSS));

  CK_MECHANISM_INFO info{};
  // Call 1. It is answered for the dropped mechanism, yet it counts, so the rule for call 2 hits
  // the next line.
  EXPECT_EQ(f->C_GetMechanismInfo(slots[0], CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f->C_GetMechanismInfo(slots[0], CKM_RSA_PKCS_PSS, &info), CKR_FUNCTION_FAILED);
  EXPECT_EQ(f->C_GetMechanismInfo(slots[0], CKM_RSA_PKCS_PSS, &info), CKR_OK);
  // The third call has no rule and brings the token's real answer, flags included.
  EXPECT_TRUE(info.flags & CKF_SIGN);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// The shim comes in two builds: one that offers the 2.40 function list alone and one that also has
// C_GetInterface for 3.0.
TEST_F(ShimTest, EntryPointsOfTheTwoBuilds) {
  ShimFiles shim = configure("");
  {
    // In its own scope, so this build is closed before the other is loaded.
    Loaded v2(shimV2Path());
    EXPECT_EQ(v2.symbol("C_GetInterface"), nullptr);
    CK_FUNCTION_LIST* f = v2.functions();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->version.major, 2);
    EXPECT_EQ(f->version.minor, 40);
  }
  Loaded v3;
  auto get_interface = reinterpret_cast<CK_C_GetInterface>(v3.symbol("C_GetInterface"));
  ASSERT_NE(get_interface, nullptr);
  struct Case {
    bool named;
    bool any_version;
    CK_VERSION version;
    CK_RV rv;
    CK_VERSION list_version;
  };
  // A named interface is matched by exact version: 3.0 and 2.40 exist, 3.2 is refused. Null for
  // both name and version asks for the default, which is the 3.0 list.
  static constexpr Case kCases[] = {
      {true, false, {3, 0}, CKR_OK, {3, 0}},
      {false, true, {0, 0}, CKR_OK, {3, 0}},  // the default interface
      {true, false, {2, 40}, CKR_OK, {2, 40}},
      {true, false, {3, 2}, CKR_ARGUMENTS_BAD, {}},
  };
  // An array, because the parameter points to non-const characters and a string literal could not
  // be passed.
  CK_UTF8CHAR name[] = "PKCS 11";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    // A copy, as C_GetInterface takes a pointer to a non-const version and kCases is constant.
    CK_VERSION version = c.version;
    CK_INTERFACE_PTR iface = nullptr;
    ASSERT_EQ(
        get_interface(c.named ? name : nullptr, c.any_version ? nullptr : &version, &iface, 0),
        c.rv);
    // iface is still null after a refused request, so there is no list to look at.
    if (c.rv != CKR_OK) continue;
    // The 3.0 list starts with the same members as the 2.40 one, version first, so this type can
    // read the version of either.
    const auto* list = static_cast<const CK_FUNCTION_LIST*>(iface->pFunctionList);
    EXPECT_EQ(list->version.major, c.list_version.major);
    EXPECT_EQ(list->version.minor, c.list_version.minor);
  }
  EXPECT_THAT(shim.text(), HasSubstr("C_GetInterface version=3.2 rv=CKR_ARGUMENTS_BAD\n"));
}

// Unloading matters because call counts and configuration live in the module; one that stayed
// loaded would carry them into the next test.
TEST_F(ShimTest, UnloadsOnCloseAndRefusesABrokenConfiguration) {
  configure("hide_uninitialized_slots");
  {
    Loaded module;
    ASSERT_NE(module.functions(), nullptr);
  }
  // A fresh load is a fresh module: call counts and configuration start over.
  EXPECT_FALSE(test::libraryLoaded(shimPath()));

  // One mistake each: a misspelt function, a duration without a unit and a call number of 0, where
  // counting starts at 1.
  for (const char* broken : {"fail C_Sing 1 CKR_OK", "delay C_Sign 1 300", "delay C_Sign 0 1s"}) {
    SCOPED_TRACE(broken);
    configure(broken);
    Loaded module;
    // Called directly, since functions() would record the expected error as a test failure.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(module.symbol("C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    CK_FUNCTION_LIST* list = nullptr;
    // Loading still succeeds with a broken configuration; the refusal shows at this first call.
    EXPECT_EQ(get(&list), CKR_GENERAL_ERROR);
  }
}

TEST_F(ShimTest, LogLinesStayWholeUnderThreads) {
  ShimFiles shim = configure("hide_uninitialized_slots");
  Loaded module;
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_NE(f, nullptr);
  CK_C_INITIALIZE_ARGS args{};
  // Tells the module that it will be called from several threads and may use the system's locks,
  // which the loop below depends on.
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
  CK_SLOT_ID slot = slotList(f).at(0);
  constexpr int kThreads = 4, kCalls = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures by reference, which holds because the threads are joined while f and slot are still
    // in scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        CK_SLOT_INFO info;
        // The result is not checked here; a failed call would log another rv and lower the count
        // at the end.
        f->C_GetSlotInfo(slot, &info);
      }
    });
  }
  // PKCS#11 leaves C_Finalize undefined while other threads are still in a call, so they have to
  // be done first.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  std::string expected = "C_GetSlotInfo slot=" + std::to_string(slot) + " rv=CKR_OK";
  std::vector<std::string> lines = shim.lines();
  // Compares whole lines, so one that is torn or mixed with another does not match. With 4 threads
  // of 100 calls, exactly 400 must remain.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), kThreads * kCalls);
}

}  // namespace
}  // namespace varlow::test

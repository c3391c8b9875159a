#pragma once

// The test module's configuration and the names it reads and writes.
//
// One directive per line; blank lines and lines starting with '#' are skipped:
//   target PATH                     the module calls are forwarded to (default: SoftHSM2)
//   log PATH                        append one line per call to PATH
//   hide_uninitialized_slots        leave slots whose token is not initialised out of C_GetSlotList
//   duplicate_token_slot            list the first initialised token a second time, under a
//                                   made-up slot ID that reaches the same real slot
//   empty_slot                      list one more slot, a reader without a card, when the
//                                   client asks for every slot (tokenPresent false)
//   fail FUNCTION N[+] RV           answer RV on the Nth call (N+: that call and every later one)
//                                   without forwarding it
//   fail_after FUNCTION N[+] RV     forward the Nth call, then answer RV whatever the target said
//   drop_mechanism MECHANISM        leave the mechanism out of C_GetMechanismList; the target
//                                   is then treated as not having it (CKR_MECHANISM_INVALID from
//                                   C_GetMechanismInfo and C_SignInit)
//   token_flag FLAG                 set FLAG in every C_GetTokenInfo answer that is CKR_OK: a
//                                   token that reports its PIN state (CKF_USER_PIN_COUNT_LOW,
//                                   CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
//                                   CKF_USER_PIN_TO_BE_CHANGED or hexadecimal)
//   delay FUNCTION N[+] DURATION    sleep DURATION (such as 300ms or 2s) on the Nth call before
//                                   forwarding or answering it: a slow token
//   attribute_length ATTRIBUTE LEN  answer LEN (decimal or hexadecimal) as the length of
//                                   ATTRIBUTE whenever C_GetAttributeValue asks for its length
//                                   (a null pValue) and the target gave one: a module that
//                                   overstates a length
// RV, MECHANISM and ATTRIBUTE are standard names (CKR_PIN_LOCKED, CKM_RSA_PKCS, CKA_VALUE) or
// hexadecimal (0x1b).
// Calls are counted per function from 1, from the module's load (or the last change of
// configuration) on, C_Finalize / C_Initialize cycles included.
//
// The call log has one line per call the client makes (the module's own look-ups for hiding
// slots are not logged): the function's name, details as " key=value" items, and " rv=NAME"
// last, the answer the client got. For example:
//   C_GetFunctionList rv=CKR_OK
//   C_GetInterface version=3.0 rv=CKR_OK                 (version=any, name=null when absent)
//   C_Initialize flags=0x2 rv=CKR_OK                     (args=null for a null argument)
//   C_GetSlotList tokenPresent=1 count=1 rv=CKR_OK       (count when answered CKR_OK)
//   C_GetSlotInfo slot=123 rv=...; C_GetTokenInfo, C_CloseAllSessions likewise
//   C_GetMechanismList slot=123 count=17 rv=CKR_OK
//   C_GetMechanismInfo slot=123 mechanism=CKM_RSA_PKCS rv=CKR_MECHANISM_INVALID
//   C_OpenSession slot=123 flags=0x4 session=1 rv=CKR_OK
//   C_CloseSession session=1 rv=CKR_OK
//   C_GetSessionInfo session=1 state=CKS_RO_USER_FUNCTIONS rv=CKR_OK
//   C_Login user=CKU_USER pin_len=4 rv=CKR_OK            (never the PIN itself)
//   C_FindObjectsInit CKA_CLASS=CKO_CERTIFICATE CKA_ID=len:3 rv=CKR_OK
//   C_FindObjects max=64 found=2 rv=CKR_OK
//   C_GetAttributeValue object=2 attrs=CKA_VALUE,CKA_ID rv=CKR_OK
//   C_SignInit mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA384 mgf=CKG_MGF1_SHA384 sLen=48 rv=CKR_OK
//   C_Sign data_len=51 rv=CKR_OK                         (C_SignUpdate likewise)
//   C_Logout rv=CKR_OK                                   (every other function: name and rv)
// Mechanisms, attributes, classes and the like print by name where this module knows it, in
// hexadecimal otherwise (mechanism=0x1234).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow::shim {

// Every function the module answers, 2.40 list first, then the 3.0 additions. Kept as laid out
// by hand: the formatter breaks a list of macro calls inside a name.
// clang-format off
#define VARLOW_SHIM_FUNCTIONS_2_40(X)                                                           \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList)              \
  X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) \
  X(C_InitPIN) X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions)             \
  X(C_GetSessionInfo) X(C_GetOperationState) X(C_SetOperationState) X(C_Login) X(C_Logout)      \
  X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize)                       \
  X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)           \
  X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal)      \
  X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit)            \
  X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign)         \
  X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit)          \
  X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover)      \
  X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                      \
  X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey)    \
  X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus)                     \
  X(C_CancelFunction) X(C_WaitForSlotEvent)
#define VARLOW_SHIM_FUNCTIONS_3_0(X)                                                            \
  X(C_GetInterfaceList) X(C_GetInterface) X(C_LoginUser) X(C_SessionCancel)                     \
  X(C_MessageEncryptInit) X(C_EncryptMessage) X(C_EncryptMessageBegin) X(C_EncryptMessageNext)  \
  X(C_MessageEncryptFinal) X(C_MessageDecryptInit) X(C_DecryptMessage)                          \
  X(C_DecryptMessageBegin) X(C_DecryptMessageNext) X(C_MessageDecryptFinal)                     \
  X(C_MessageSignInit) X(C_SignMessage) X(C_SignMessageBegin) X(C_SignMessageNext)              \
  X(C_MessageSignFinal) X(C_MessageVerifyInit) X(C_VerifyMessage) X(C_VerifyMessageBegin)       \
  X(C_VerifyMessageNext) X(C_MessageVerifyFinal)
// clang-format on

enum class Fn : std::size_t {
#define VARLOW_SHIM_ENUM(name) name,
  VARLOW_SHIM_FUNCTIONS_2_40(VARLOW_SHIM_ENUM) VARLOW_SHIM_FUNCTIONS_3_0(VARLOW_SHIM_ENUM)
#undef VARLOW_SHIM_ENUM
};
inline constexpr std::size_t kFunctionCount =
    static_cast<std::size_t>(Fn::C_MessageVerifyFinal) + 1;

// "C_Login".
const char* functionName(Fn fn);

// A scripted answer: on call number `first` of `fn` (and every later one when `onwards`), the
// module answers `rv`, before forwarding or, when `after_forwarding`, after it.
struct FaultRule {
  Fn fn;
  unsigned long first;
  bool onwards;
  CK_RV rv;
  bool after_forwarding;
};

// A slow call: call number `first` of `fn` (and every later one when `onwards`) takes `delay`
// longer.
struct DelayRule {
  Fn fn;
  unsigned long first;
  bool onwards;
  std::chrono::milliseconds delay;
};

// An overstated length: `length` for every length query of `type`.
struct LengthRule {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG length;
};

inline constexpr const char* kDefaultTarget = "/usr/lib/softhsm/libsofthsm2.so";

struct Config {
  std::string target = kDefaultTarget;
  std::string log;  // empty: no log
  bool hide_uninitialized_slots = false;
  bool duplicate_token_slot = false;
  bool empty_slot = false;
  std::vector<FaultRule> faults;
  std::vector<DelayRule> delays;
  std::vector<CK_MECHANISM_TYPE> dropped_mechanisms;
  std::vector<LengthRule> lengths;
  CK_FLAGS token_flags = 0;  // ORed into C_GetTokenInfo's answer
};

// Reads the configuration text; an error names the line ("line 3: unknown function C_Foo").
Result<Config> parseConfig(std::string_view text);

// Names for the call log: the standard name where this module knows one, else "0x..." hex.
std::string mechanismName(CK_MECHANISM_TYPE mechanism);
std::string mgfName(CK_RSA_PKCS_MGF_TYPE mgf);
std::string attributeName(CK_ATTRIBUTE_TYPE type);
std::string objectClassName(CK_OBJECT_CLASS cls);
std::string keyTypeName(CK_KEY_TYPE type);
std::string certificateTypeName(CK_CERTIFICATE_TYPE type);
std::string userTypeName(CK_USER_TYPE user);
std::string sessionStateName(CK_STATE state);
std::string hex(unsigned long value);  // "0x1b"

}  // namespace varlow::shim

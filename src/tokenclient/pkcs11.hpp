/*
 * Gives C++ code the binary contract for calling a PKCS#11 module through a table of function
 * pointers. Control starts with CK_FUNCTION_LIST or, from 3.0, a CK_INTERFACE that points to a
 * list; the caller reads the list's version, calls C_Initialize, then goes from slot to session to
 * object handles, each call yielding the handle the next one takes. Requests travel as
 * CK_ATTRIBUTE templates and CK_MECHANISM records, and each outcome returns as a CK_RV to compare
 * with the CKR_ constants. The file holds no run-time state: login, searches and running
 * operations live in the module. Compile-time assertions tie the structures to fixed sizes and
 * offsets, so a changed field, order or packing stops the build.
 */
#pragma once

// Our own declarations of the PKCS#11 (Cryptoki) interface, written from the OASIS PKCS#11
// standard's type and constant definitions (versions 2.40 to 3.2). Only what a client of a
// module, and a test module, need is declared; the names keep the standard's spelling.
//
// ABI: CK_ULONG is `unsigned long` on every platform (32 bits on Windows, 64 on Linux), and the
// structures are packed on 1-byte boundaries on Windows only, as Windows modules are built.
// Functions use the platform's default C calling convention (the standard's CK_CALL_SPEC is
// empty on every platform we serve).

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------------------------

using CK_BYTE = unsigned char;
using CK_CHAR = CK_BYTE;
using CK_UTF8CHAR = CK_BYTE;
using CK_BBOOL = CK_BYTE;
using CK_ULONG = unsigned long;
using CK_LONG = long;
using CK_FLAGS = CK_ULONG;

using CK_BYTE_PTR = CK_BYTE*;
using CK_CHAR_PTR = CK_CHAR*;
using CK_UTF8CHAR_PTR = CK_UTF8CHAR*;
using CK_ULONG_PTR = CK_ULONG*;
using CK_VOID_PTR = void*;
using CK_VOID_PTR_PTR = CK_VOID_PTR*;

using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SLOT_ID_PTR = CK_SLOT_ID*;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_SESSION_HANDLE_PTR = CK_SESSION_HANDLE*;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE_PTR = CK_OBJECT_HANDLE*;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_OBJECT_CLASS_PTR = CK_OBJECT_CLASS*;
using CK_HW_FEATURE_TYPE = CK_ULONG;
using CK_KEY_TYPE = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE_PTR = CK_MECHANISM_TYPE*;
using CK_USER_TYPE = CK_ULONG;
using CK_STATE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_RSA_PKCS_MGF_TYPE = CK_ULONG;
using CK_PROFILE_ID = CK_ULONG;

// CK_BBOOL is one byte, so a template entry for a boolean attribute such as CKA_TOKEN points at
// one of these and gives a length of 1. Pointing it at a four-byte int instead would give the
// module a value of the wrong length.
inline constexpr CK_BBOOL CK_FALSE = 0;
inline constexpr CK_BBOOL CK_TRUE = 1;
// All bits set at the width of CK_ULONG: 0xFFFFFFFF where it has 32 bits and 0xFFFFFFFFFFFFFFFF
// where it has 64. Compare against this name, since a literal of eight F digits would miss the
// value on Linux. Modules put it in a count they cannot tell and in ulValueLen of an attribute
// they could not return, so test for it before using such a length to size a buffer.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;
// The value is zero, so a plain test such as "open sessions below the maximum" reads an unlimited
// token as a full one. Test for this constant first when reading ulMaxSessionCount or
// ulMaxRwSessionCount.
inline constexpr CK_ULONG CK_EFFECTIVELY_INFINITE = 0;
// Zero marks an absent session or object handle, which makes it a fit initial value for both. It
// says nothing about slots: CK_SLOT_ID is also a CK_ULONG, but 0 is an ordinary slot number there,
// so "no slot" needs some other marker.
inline constexpr CK_ULONG CK_INVALID_HANDLE = 0;

// ---------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                            CK_VOID_PTR pApplication);
using CK_CREATEMUTEX = CK_RV (*)(CK_VOID_PTR_PTR ppMutex);
using CK_DESTROYMUTEX = CK_RV (*)(CK_VOID_PTR pMutex);
using CK_LOCKMUTEX = CK_RV (*)(CK_VOID_PTR pMutex);
using CK_UNLOCKMUTEX = CK_RV (*)(CK_VOID_PTR pMutex);

// Passed as the event argument of a CK_NOTIFY callback while a module is busy in a long call. The
// callback answers through its return value: CKR_OK lets the call go on, CKR_CANCEL asks the
// module to give it up.
inline constexpr CK_NOTIFICATION CKN_SURRENDER = 0;
inline constexpr CK_NOTIFICATION CKN_OTP_CHANGED = 1;

// ---------------------------------------------------------------------------------------------
// Structures
// ---------------------------------------------------------------------------------------------

#if defined(_WIN32)
#pragma pack(push, 1)
#endif

// The minor part is a number, not a decimal fraction: 2.40 is major 2 with minor 40, and 3.0 is
// major 3 with minor 0. Compare major first and minor only when the majors are equal. Being two
// single bytes, the type needs no alignment, so it can sit at odd places such as right before the
// first function pointer in a packed list.
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};
using CK_VERSION_PTR = CK_VERSION*;

struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // Fixed-width text, padded with blanks and without a terminating zero. Treating it as a C string
  // would run on into flags, so copy exactly 32 bytes and then strip the trailing blanks. The same
  // holds for the other text fields of the info structures, with their own widths.
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};
using CK_INFO_PTR = CK_INFO*;

struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  // Holds the slot bits CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE and CKF_HW_SLOT. The bit values
  // are reused by other structures: 0x2 here is a removable device, while 0x2 in
  // CK_TOKEN_INFO.flags is a write-protected token. The type CK_FLAGS does not tell them apart, so
  // the compiler accepts a mix-up.
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};
using CK_SLOT_INFO_PTR = CK_SLOT_INFO*;

struct CK_TOKEN_INFO {
  // Blank-padded like the other text: a label of "Card" arrives as those 4 bytes followed by 28
  // blanks. To match a configured name, strip the padding or pad the name to 32 bytes; comparing
  // it unpadded over the full width finds nothing.
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  // Plain CK_CHAR text rather than UTF-8, padded with blanks to 16 bytes. It is a string and not a
  // number, so leading zeros count and it should be compared as text.
  CK_CHAR serialNumber[16];
  // Carries the token's capabilities together with its PIN state, so it is a snapshot. Bits such
  // as CKF_USER_PIN_COUNT_LOW can change after a login attempt, and a fresh C_GetTokenInfo call is
  // needed to see that.
  CK_FLAGS flags;
  // This limit has two special values, CK_EFFECTIVELY_INFINITE (0) and CK_UNAVAILABLE_INFORMATION
  // (all bits set). Rule out both before comparing it with ulSessionCount, because one looks like
  // no room at all and the other like a huge limit.
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  // The PIN limits count bytes, not characters. A PIN is passed as UTF-8, so one with a character
  // outside ASCII takes more bytes than the user typed characters, and the byte length is the one
  // to check.
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  // Memory figures are in bytes, and a module that will not tell sets CK_UNAVAILABLE_INFORMATION.
  // Check each of the four for that before adding or subtracting, or the result wraps round.
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  // Text in the form YYYYMMDDhhmmss, which is 14 characters, followed by two reserved '0'
  // characters to fill 16. It has no terminator and has a meaning only when flags contains
  // CKF_CLOCK_ON_TOKEN.
  CK_CHAR utcTime[16];
};
using CK_TOKEN_INFO_PTR = CK_TOKEN_INFO*;

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  // One of the CKS_ values. It combines how the session was opened with who is logged in, so it
  // can change without a call on this session: logging in through another session of the same
  // application on the same token moves it as well.
  CK_STATE state;
  CK_FLAGS flags;
  // An error code defined by the device, not a CKR_ value, so it is good for a log entry but must
  // not be looked up among the return values below.
  CK_ULONG ulDeviceError;
};
using CK_SESSION_INFO_PTR = CK_SESSION_INFO*;

// One entry of a template, used in both directions. For creating or searching, type, pValue and
// ulValueLen are all input. For C_GetAttributeValue the caller fills in type, and the module
// writes the bytes behind pValue and the length into ulValueLen. Templates are plain arrays of
// this structure with a separate count, so the module steps through them by its size.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  // Points to memory of the caller, which must stay alive for the call. Leaving it null in a
  // C_GetAttributeValue request asks for the length only; the usual course is one call with null,
  // an allocation, and a second call with the buffer. The pointer is not const even for input, so
  // constant data needs a cast.
  CK_VOID_PTR pValue;
  // A length in bytes that is both read and written by C_GetAttributeValue: the buffer's capacity
  // going in, the value's length coming out. Reset it before using the entry again, because an
  // earlier answer may have shrunk it or set it to CK_UNAVAILABLE_INFORMATION. For a CK_ULONG
  // value such as CKA_CLASS it is sizeof(CK_ULONG), 4 on Windows and 8 on Linux, so never a fixed
  // number.
  CK_ULONG ulValueLen;
};
using CK_ATTRIBUTE_PTR = CK_ATTRIBUTE*;

// Dates as ASCII digits without separators or terminators, 4 + 2 + 2 bytes. CKA_START_DATE and
// CKA_END_DATE may also be empty, with a length of 0, so check ulValueLen before reading the
// fields.
struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
};

// Names an algorithm and carries its parameters. A mechanism without parameters, such as
// CKM_RSA_PKCS, takes a null pParameter and a length of 0. The PSS mechanisms point it at a
// CK_RSA_PKCS_PSS_PARAMS with that structure's sizeof as the length, 12 on Windows and 24 on
// Linux.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};
using CK_MECHANISM_PTR = CK_MECHANISM*;

struct CK_MECHANISM_INFO {
  // The unit of both key sizes depends on the mechanism: bits for RSA, but bytes for some others,
  // AES among them. Interpret them only together with the mechanism type that was asked about.
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
using CK_MECHANISM_INFO_PTR = CK_MECHANISM_INFO*;

// Tells the module how to lock, and reaches C_Initialize as a bare void pointer, so the compiler
// cannot check the type passed. The four callbacks go together: either all are set or all are
// null. With all null, the flag CKF_OS_LOCKING_OK lets the module use the system's own locks,
// while leaving that flag out as well promises that no two threads will call at once.
struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  // Must be null; a module answers a set pointer with CKR_ARGUMENTS_BAD. Value-initialising the
  // whole structure takes care of this and of unused callbacks.
  CK_VOID_PTR pReserved;
};
using CK_C_INITIALIZE_ARGS_PTR = CK_C_INITIALIZE_ARGS*;

// Parameters for the PSS mechanisms, whose three fields have to agree with each other and with the
// mechanism. For CKM_SHA256_RSA_PKCS_PSS the usual set is CKM_SHA256, CKG_MGF1_SHA256 and a salt
// of 32 bytes. A mismatch typically comes back as CKR_MECHANISM_PARAM_INVALID from C_SignInit, or
// yields a signature that the verifier rejects.
struct CK_RSA_PKCS_PSS_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_RSA_PKCS_MGF_TYPE mgf;
  // The salt length in bytes, not bits. It is commonly the digest's length: 32 for SHA-256, 48 for
  // SHA-384 and 64 for SHA-512.
  CK_ULONG sLen;
};
using CK_RSA_PKCS_PSS_PARAMS_PTR = CK_RSA_PKCS_PSS_PARAMS*;

// Returned by C_GetInterface / C_GetInterfaceList (3.0): pFunctionList points to a function
// list whose layout its version names (CK_FUNCTION_LIST for 2.x, CK_FUNCTION_LIST_3_0 for 3.x;
// the 3.x lists share the 3.0 prefix).
struct CK_INTERFACE {
  // Unlike the padded text of the info structures, this is a zero-terminated string. It belongs to
  // the module, so it must not be freed or used after the library is unloaded.
  CK_CHAR* pInterfaceName;
  // Untyped because its layout is known only after a look at it. The lists declared here start
  // with a CK_VERSION at offset 0, so read that first and cast to the longer list only when major
  // is 3 or more.
  CK_VOID_PTR pFunctionList;
  CK_FLAGS flags;
};
using CK_INTERFACE_PTR = CK_INTERFACE*;
using CK_INTERFACE_PTR_PTR = CK_INTERFACE_PTR*;

// Declared ahead to break a cycle: the pointer type of C_GetFunctionList takes a pointer to this
// list, and the list in turn has a member of that type. A pointer to an incomplete type is enough
// for both.
struct CK_FUNCTION_LIST;
struct CK_FUNCTION_LIST_3_0;
using CK_FUNCTION_LIST_PTR = CK_FUNCTION_LIST*;
using CK_FUNCTION_LIST_PTR_PTR = CK_FUNCTION_LIST_PTR*;
using CK_FUNCTION_LIST_3_0_PTR = CK_FUNCTION_LIST_3_0*;
using CK_FUNCTION_LIST_3_0_PTR_PTR = CK_FUNCTION_LIST_3_0_PTR*;

// ---------------------------------------------------------------------------------------------
// Function pointer types, one per function, in the standard's order
// ---------------------------------------------------------------------------------------------

// General purpose
using CK_C_Initialize = CK_RV (*)(CK_VOID_PTR pInitArgs);
using CK_C_Finalize = CK_RV (*)(CK_VOID_PTR pReserved);
using CK_C_GetInfo = CK_RV (*)(CK_INFO_PTR pInfo);
using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// Slot and token management
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                   CK_ULONG_PTR pulCount);
using CK_C_GetSlotInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
using CK_C_GetMechanismList = CK_RV (*)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                        CK_ULONG_PTR pulCount);
using CK_C_GetMechanismInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO_PTR pInfo);
using CK_C_InitToken = CK_RV (*)(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                 CK_UTF8CHAR_PTR pLabel);
using CK_C_InitPIN = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
using CK_C_SetPIN = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                              CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
// Session management
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                   CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
using CK_C_CloseSession = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_CloseAllSessions = CK_RV (*)(CK_SLOT_ID slotID);
using CK_C_GetSessionInfo = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
using CK_C_GetOperationState = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                         CK_ULONG_PTR pulOperationStateLen);
using CK_C_SetOperationState = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                         CK_ULONG ulOperationStateLen,
                                         CK_OBJECT_HANDLE hEncryptionKey,
                                         CK_OBJECT_HANDLE hAuthenticationKey);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                             CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE hSession);
// Object management
using CK_C_CreateObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
using CK_C_CopyObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE_PTR phNewObject);
using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
using CK_C_GetObjectSize = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ULONG_PTR pulSize);
using CK_C_GetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
using CK_C_SetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                       CK_ULONG ulCount);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                   CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);
// Encryption
using CK_C_EncryptInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey);
using CK_C_Encrypt = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
using CK_C_EncryptUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG_PTR pulEncryptedPartLen);
using CK_C_EncryptFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                    CK_ULONG_PTR pulLastEncryptedPartLen);
// Decryption
using CK_C_DecryptInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey);
using CK_C_Decrypt = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                               CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                               CK_ULONG_PTR pulDataLen);
using CK_C_DecryptUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                     CK_ULONG_PTR pulPartLen);
using CK_C_DecryptFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                    CK_ULONG_PTR pulLastPartLen);
// Message digesting
using CK_C_DigestInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
using CK_C_Digest = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
using CK_C_DigestUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen);
using CK_C_DigestKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
using CK_C_DigestFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                   CK_ULONG_PTR pulDigestLen);
// Signing and MACing
using CK_C_SignInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey);
using CK_C_Sign = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
using CK_C_SignUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                  CK_ULONG ulPartLen);
using CK_C_SignFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG_PTR pulSignatureLen);
using CK_C_SignRecoverInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey);
using CK_C_SignRecover = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                   CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                   CK_ULONG_PTR pulSignatureLen);
// Verifying signatures and MACs
using CK_C_VerifyInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey);
using CK_C_Verify = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
using CK_C_VerifyUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen);
using CK_C_VerifyFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                   CK_ULONG ulSignatureLen);
using CK_C_VerifyRecoverInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey);
using CK_C_VerifyRecover = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                     CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                     CK_ULONG_PTR pulDataLen);
// Dual-function cryptographic operations
using CK_C_DigestEncryptUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                           CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                           CK_ULONG_PTR pulEncryptedPartLen);
using CK_C_DecryptDigestUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                           CK_ULONG_PTR pulPartLen);
using CK_C_SignEncryptUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                         CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                         CK_ULONG_PTR pulEncryptedPartLen);
using CK_C_DecryptVerifyUpdate = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                           CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                           CK_ULONG_PTR pulPartLen);
// Key management
using CK_C_GenerateKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phKey);
using CK_C_GenerateKeyPair = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                       CK_ULONG ulPublicKeyAttributeCount,
                                       CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                       CK_ULONG ulPrivateKeyAttributeCount,
                                       CK_OBJECT_HANDLE_PTR phPublicKey,
                                       CK_OBJECT_HANDLE_PTR phPrivateKey);
using CK_C_WrapKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                               CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
using CK_C_UnwrapKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                 CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
using CK_C_DeriveKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
// Random number generation
using CK_C_SeedRandom = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                                  CK_ULONG ulSeedLen);
using CK_C_GenerateRandom = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                      CK_ULONG ulRandomLen);
// Parallel function management (legacy)
using CK_C_GetFunctionStatus = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_CancelFunction = CK_RV (*)(CK_SESSION_HANDLE hSession);
// Slot events
using CK_C_WaitForSlotEvent = CK_RV (*)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                                        CK_VOID_PTR pReserved);
// 3.0: interfaces, user login, session cancel, message-based operations
using CK_C_GetInterfaceList = CK_RV (*)(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount);
using CK_C_GetInterface = CK_RV (*)(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                    CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);
using CK_C_LoginUser = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                 CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername,
                                 CK_ULONG ulUsernameLen);
using CK_C_SessionCancel = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_FLAGS flags);
using CK_C_MessageEncryptInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey);
using CK_C_EncryptMessage = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                      CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                      CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pPlaintext,
                                      CK_ULONG ulPlaintextLen, CK_BYTE_PTR pCiphertext,
                                      CK_ULONG_PTR pulCiphertextLen);
using CK_C_EncryptMessageBegin = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                           CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                           CK_ULONG ulAssociatedDataLen);
using CK_C_EncryptMessageNext = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen, CK_BYTE_PTR pPlaintextPart,
                                          CK_ULONG ulPlaintextPartLen, CK_BYTE_PTR pCiphertextPart,
                                          CK_ULONG_PTR pulCiphertextPartLen, CK_FLAGS flags);
using CK_C_MessageEncryptFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_MessageDecryptInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey);
using CK_C_DecryptMessage = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                      CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                      CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pCiphertext,
                                      CK_ULONG ulCiphertextLen, CK_BYTE_PTR pPlaintext,
                                      CK_ULONG_PTR pulPlaintextLen);
using CK_C_DecryptMessageBegin = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                           CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                           CK_ULONG ulAssociatedDataLen);
using CK_C_DecryptMessageNext = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen, CK_BYTE_PTR pCiphertextPart,
                                          CK_ULONG ulCiphertextPartLen, CK_BYTE_PTR pPlaintextPart,
                                          CK_ULONG_PTR pulPlaintextPartLen, CK_FLAGS flags);
using CK_C_MessageDecryptFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_MessageSignInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey);
using CK_C_SignMessage = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                   CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                   CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
using CK_C_SignMessageBegin = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                        CK_ULONG ulParameterLen);
using CK_C_SignMessageNext = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                       CK_ULONG ulParameterLen, CK_BYTE_PTR pData,
                                       CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                       CK_ULONG_PTR pulSignatureLen);
using CK_C_MessageSignFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_MessageVerifyInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                         CK_OBJECT_HANDLE hKey);
using CK_C_VerifyMessage = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                     CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                     CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
using CK_C_VerifyMessageBegin = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen);
using CK_C_VerifyMessageNext = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen, CK_BYTE_PTR pData,
                                         CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                         CK_ULONG ulSignatureLen);
using CK_C_MessageVerifyFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);

// ---------------------------------------------------------------------------------------------
// Function lists
// ---------------------------------------------------------------------------------------------

// The 2.x function list (layout of 2.40), as C_GetFunctionList returns it.
struct CK_FUNCTION_LIST {
  // Says how far the table can be read. It also decides where the pointers start, since the first
  // one follows directly on Windows and after six bytes of padding under LP64. The members below
  // are found by position alone, so their order is part of the contract and new ones cannot go in
  // between.
  CK_VERSION version;
  // Has to succeed before the module's ordinary functions are used; otherwise they answer
  // CKR_CRYPTOKI_NOT_INITIALIZED. Initialisation covers the whole process, so
  // CKR_CRYPTOKI_ALREADY_INITIALIZED means some other component got there first and the module is
  // usable.
  CK_C_Initialize C_Initialize;
  // Ends the module's use for the whole process, not just for the caller: sessions and handles of
  // other components using the same module die with it. Its one argument is reserved and must be
  // null.
  CK_C_Finalize C_Finalize;
  CK_C_GetInfo C_GetInfo;
  // The list contains the function that returns the list. A client usually finds this one by its
  // exported name in the loaded library, and it may be called before C_Initialize.
  CK_C_GetFunctionList C_GetFunctionList;
  // Follows the two-call pattern: with a null pSlotList it stores only the number of slots, and
  // with a buffer it fills in the identifiers. A reader plugged in between the calls can make the
  // second return CKR_BUFFER_TOO_SMALL, so size and fetch in a loop. The count going in is the
  // capacity in entries, not bytes.
  CK_C_GetSlotList C_GetSlotList;
  CK_C_GetSlotInfo C_GetSlotInfo;
  CK_C_GetTokenInfo C_GetTokenInfo;
  // Works like C_GetSlotList, with a count query and then a fetch. Whether a listed mechanism can
  // sign with a given key size is answered one mechanism at a time by C_GetMechanismInfo.
  CK_C_GetMechanismList C_GetMechanismList;
  CK_C_GetMechanismInfo C_GetMechanismInfo;
  // The label argument has no length beside it: the module reads 32 bytes, so the caller must pass
  // a buffer of that size padded with blanks. A short C string would be read past its end. The
  // call destroys the objects on the token that can be destroyed.
  CK_C_InitToken C_InitToken;
  CK_C_InitPIN C_InitPIN;
  CK_C_SetPIN C_SetPIN;
  // The flags must include CKF_SERIAL_SESSION, or the call fails with
  // CKR_SESSION_PARALLEL_NOT_SUPPORTED. A read-only session is 0x4, and adding CKF_RW_SESSION
  // (0x2) gives 0x6 for a read-write one.
  CK_C_OpenSession C_OpenSession;
  // Closing the application's last session with a token also logs it out there. Code that wants to
  // stay logged in between operations therefore keeps at least one session open.
  CK_C_CloseSession C_CloseSession;
  CK_C_CloseAllSessions C_CloseAllSessions;
  CK_C_GetSessionInfo C_GetSessionInfo;
  CK_C_GetOperationState C_GetOperationState;
  CK_C_SetOperationState C_SetOperationState;
  // The login holds for all sessions the application has with that token, not only for hSession.
  // The PIN is given with its length in bytes and needs no terminator. Where the token has
  // CKF_PROTECTED_AUTHENTICATION_PATH, a null PIN makes the reader or the driver ask for it.
  CK_C_Login C_Login;
  CK_C_Logout C_Logout;
  CK_C_CreateObject C_CreateObject;
  CK_C_CopyObject C_CopyObject;
  CK_C_DestroyObject C_DestroyObject;
  CK_C_GetObjectSize C_GetObjectSize;
  // Handles the entries of a template one by one, so an error such as CKR_ATTRIBUTE_SENSITIVE,
  // CKR_ATTRIBUTE_TYPE_INVALID or CKR_BUFFER_TOO_SMALL does not spoil the others. On these codes
  // look at each ulValueLen: entries that failed hold CK_UNAVAILABLE_INFORMATION, the rest are
  // valid.
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_SetAttributeValue C_SetAttributeValue;
  // Starts a search that lives in the session until C_FindObjectsFinal. A session runs one search
  // at a time, so leaving early without that final call makes the next start fail with
  // CKR_OPERATION_ACTIVE. The template entries must all match, and a count of 0 matches every
  // object the session may see.
  CK_C_FindObjectsInit C_FindObjectsInit;
  // Returns the next batch of handles, up to ulMaxObjectCount, and continues where the last call
  // stopped. Call it until the returned count is 0. With 5 matches and room for 2, the counts are
  // 2, 2, 1 and then 0.
  CK_C_FindObjects C_FindObjects;
  CK_C_FindObjectsFinal C_FindObjectsFinal;
  // Opens the pattern shared by encryption, decryption, digesting, signing and verifying: an Init
  // call binds mechanism and key to the session, then either the one-shot call or a run of Update
  // calls closed by Final does the work. The state hangs on the session, so two threads must not
  // interleave steps on the same one.
  CK_C_EncryptInit C_EncryptInit;
  CK_C_Encrypt C_Encrypt;
  CK_C_EncryptUpdate C_EncryptUpdate;
  CK_C_EncryptFinal C_EncryptFinal;
  CK_C_DecryptInit C_DecryptInit;
  CK_C_Decrypt C_Decrypt;
  CK_C_DecryptUpdate C_DecryptUpdate;
  CK_C_DecryptFinal C_DecryptFinal;
  CK_C_DigestInit C_DigestInit;
  CK_C_Digest C_Digest;
  CK_C_DigestUpdate C_DigestUpdate;
  CK_C_DigestKey C_DigestKey;
  CK_C_DigestFinal C_DigestFinal;
  // Fixes the mechanism and the key for the following C_Sign or C_SignUpdate. A key with
  // CKA_ALWAYS_AUTHENTICATE needs a C_Login with CKU_CONTEXT_SPECIFIC after this call and before
  // the signature, so the order is Init, login, sign.
  CK_C_SignInit C_SignInit;
  // Ends the operation unless it only reported a size: a null pSignature that succeeds, or
  // CKR_BUFFER_TOO_SMALL, leaves it active so the call can be repeated with a larger buffer. After
  // another result, success or error, a new C_SignInit is needed.
  CK_C_Sign C_Sign;
  CK_C_SignUpdate C_SignUpdate;
  CK_C_SignFinal C_SignFinal;
  CK_C_SignRecoverInit C_SignRecoverInit;
  CK_C_SignRecover C_SignRecover;
  CK_C_VerifyInit C_VerifyInit;
  // Takes the signature length by value, where C_Sign takes a pointer, because here the signature
  // is input. The verdict is the return value itself: CKR_OK for a match, otherwise an error such
  // as CKR_SIGNATURE_INVALID.
  CK_C_Verify C_Verify;
  CK_C_VerifyUpdate C_VerifyUpdate;
  CK_C_VerifyFinal C_VerifyFinal;
  CK_C_VerifyRecoverInit C_VerifyRecoverInit;
  CK_C_VerifyRecover C_VerifyRecover;
  // The four dual-function calls feed one piece of data to two operations, so both must have been
  // started in the same session beforehand, here a digest and an encryption.
  CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;
  CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;
  CK_C_SignEncryptUpdate C_SignEncryptUpdate;
  CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;
  CK_C_GenerateKey C_GenerateKey;
  // Takes two templates, public first and then private, and returns the two handles in the same
  // order. Both pairs have the same types, so swapping them compiles without complaint.
  CK_C_GenerateKeyPair C_GenerateKeyPair;
  CK_C_WrapKey C_WrapKey;
  CK_C_UnwrapKey C_UnwrapKey;
  CK_C_DeriveKey C_DeriveKey;
  CK_C_SeedRandom C_SeedRandom;
  CK_C_GenerateRandom C_GenerateRandom;
  // This and the next member are leftovers that a module answers with CKR_FUNCTION_NOT_PARALLEL.
  // They still have to be declared, since they fill positions 65 and 66 and without them
  // C_WaitForSlotEvent would not be found at 67.
  CK_C_GetFunctionStatus C_GetFunctionStatus;
  CK_C_CancelFunction C_CancelFunction;
  // Blocks until a slot changes unless flags contains CKF_DONT_BLOCK, in which case CKR_NO_EVENT
  // reports that nothing happened. A thread waiting here is released when another one calls
  // C_Finalize and gets CKR_CRYPTOKI_NOT_INITIALIZED, which is then a normal end.
  CK_C_WaitForSlotEvent C_WaitForSlotEvent;
};

// The 3.0 function list: the 2.40 list followed by the 3.0 additions, in the standard's order.
// The lists of 3.1 and 3.2 begin with this one.
struct CK_FUNCTION_LIST_3_0 {
  // Stands at the same place as in the 2.x list, so the version can be read before it is known
  // which of the two lists a pointer leads to. The members up to C_WaitForSlotEvent repeat that
  // list in the same order, and a change to one list has to be made in the other.
  CK_VERSION version;
  CK_C_Initialize C_Initialize;
  CK_C_Finalize C_Finalize;
  CK_C_GetInfo C_GetInfo;
  CK_C_GetFunctionList C_GetFunctionList;
  CK_C_GetSlotList C_GetSlotList;
  CK_C_GetSlotInfo C_GetSlotInfo;
  CK_C_GetTokenInfo C_GetTokenInfo;
  CK_C_GetMechanismList C_GetMechanismList;
  CK_C_GetMechanismInfo C_GetMechanismInfo;
  CK_C_InitToken C_InitToken;
  CK_C_InitPIN C_InitPIN;
  CK_C_SetPIN C_SetPIN;
  CK_C_OpenSession C_OpenSession;
  CK_C_CloseSession C_CloseSession;
  CK_C_CloseAllSessions C_CloseAllSessions;
  CK_C_GetSessionInfo C_GetSessionInfo;
  CK_C_GetOperationState C_GetOperationState;
  CK_C_SetOperationState C_SetOperationState;
  CK_C_Login C_Login;
  CK_C_Logout C_Logout;
  CK_C_CreateObject C_CreateObject;
  CK_C_CopyObject C_CopyObject;
  CK_C_DestroyObject C_DestroyObject;
  CK_C_GetObjectSize C_GetObjectSize;
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_SetAttributeValue C_SetAttributeValue;
  CK_C_FindObjectsInit C_FindObjectsInit;
  CK_C_FindObjects C_FindObjects;
  CK_C_FindObjectsFinal C_FindObjectsFinal;
  CK_C_EncryptInit C_EncryptInit;
  CK_C_Encrypt C_Encrypt;
  CK_C_EncryptUpdate C_EncryptUpdate;
  CK_C_EncryptFinal C_EncryptFinal;
  CK_C_DecryptInit C_DecryptInit;
  CK_C_Decrypt C_Decrypt;
  CK_C_DecryptUpdate C_DecryptUpdate;
  CK_C_DecryptFinal C_DecryptFinal;
  CK_C_DigestInit C_DigestInit;
  CK_C_Digest C_Digest;
  CK_C_DigestUpdate C_DigestUpdate;
  CK_C_DigestKey C_DigestKey;
  CK_C_DigestFinal C_DigestFinal;
  CK_C_SignInit C_SignInit;
  CK_C_Sign C_Sign;
  CK_C_SignUpdate C_SignUpdate;
  CK_C_SignFinal C_SignFinal;
  CK_C_SignRecoverInit C_SignRecoverInit;
  CK_C_SignRecover C_SignRecover;
  CK_C_VerifyInit C_VerifyInit;
  CK_C_Verify C_Verify;
  CK_C_VerifyUpdate C_VerifyUpdate;
  CK_C_VerifyFinal C_VerifyFinal;
  CK_C_VerifyRecoverInit C_VerifyRecoverInit;
  CK_C_VerifyRecover C_VerifyRecover;
  CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;
  CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;
  CK_C_SignEncryptUpdate C_SignEncryptUpdate;
  CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;
  CK_C_GenerateKey C_GenerateKey;
  CK_C_GenerateKeyPair C_GenerateKeyPair;
  CK_C_WrapKey C_WrapKey;
  CK_C_UnwrapKey C_UnwrapKey;
  CK_C_DeriveKey C_DeriveKey;
  CK_C_SeedRandom C_SeedRandom;
  CK_C_GenerateRandom C_GenerateRandom;
  CK_C_GetFunctionStatus C_GetFunctionStatus;
  CK_C_CancelFunction C_CancelFunction;
  CK_C_WaitForSlotEvent C_WaitForSlotEvent;
  // The first member beyond the 2.40 list. Under LP64 it lies at offset 552, exactly where
  // CK_FUNCTION_LIST ends, so reading it from a module that gave a 2.x list takes a pointer from
  // beyond that table. Check version.major before touching it or what follows.
  CK_C_GetInterfaceList C_GetInterfaceList;
  CK_C_GetInterface C_GetInterface;
  CK_C_LoginUser C_LoginUser;
  // Its flags name the operations to stop, using the mechanism bits: CKF_SIGN for a signature,
  // CKF_FIND_OBJECTS for a search, or several combined. CKR_OPERATION_CANCEL_FAILED tells that one
  // of them could not be stopped.
  CK_C_SessionCancel C_SessionCancel;
  // The message functions split the setup from the data: one Init binds the key, then many
  // messages follow, each with its own parameter such as a fresh nonce, and a MessageFinal closes
  // the series. A message can go in one call or as Begin followed by Next calls, where
  // CKF_END_OF_MESSAGE marks the last part.
  CK_C_MessageEncryptInit C_MessageEncryptInit;
  CK_C_EncryptMessage C_EncryptMessage;
  CK_C_EncryptMessageBegin C_EncryptMessageBegin;
  CK_C_EncryptMessageNext C_EncryptMessageNext;
  CK_C_MessageEncryptFinal C_MessageEncryptFinal;
  CK_C_MessageDecryptInit C_MessageDecryptInit;
  CK_C_DecryptMessage C_DecryptMessage;
  CK_C_DecryptMessageBegin C_DecryptMessageBegin;
  CK_C_DecryptMessageNext C_DecryptMessageNext;
  CK_C_MessageDecryptFinal C_MessageDecryptFinal;
  CK_C_MessageSignInit C_MessageSignInit;
  CK_C_SignMessage C_SignMessage;
  CK_C_SignMessageBegin C_SignMessageBegin;
  // Has no flags argument to mark the end, unlike C_EncryptMessageNext. A null pulSignatureLen
  // says more data will follow, and a set one marks the last part and receives the signature's
  // length.
  CK_C_SignMessageNext C_SignMessageNext;
  CK_C_MessageSignFinal C_MessageSignFinal;
  CK_C_MessageVerifyInit C_MessageVerifyInit;
  CK_C_VerifyMessage C_VerifyMessage;
  CK_C_VerifyMessageBegin C_VerifyMessageBegin;
  // Marks the end through the signature pointer: it is null while more data follows and set on the
  // last part, where the return value gives the verdict.
  CK_C_VerifyMessageNext C_VerifyMessageNext;
  CK_C_MessageVerifyFinal C_MessageVerifyFinal;
};

#if defined(_WIN32)
#pragma pack(pop)
#endif

// ---------------------------------------------------------------------------------------------
// The layout modules are built with, checked where the declarations are made
// ---------------------------------------------------------------------------------------------
//
// A structure the client hands to a module (or reads from one) must match the module's own
// build of the standard's headers byte for byte; a wrong size or offset would not fail, it
// would read or write beside the field. The values follow from the standard's type definitions
// under the two ABIs we serve:
//   64-bit Windows: CK_ULONG is 4 bytes, pointers 8, every structure packed on 1 byte;
//   LP64 (Linux x86-64): CK_ULONG is 8 bytes, pointers 8, natural alignment.
// Any other ABI stops the build here until its values have been worked out.

namespace varlow::pkcs11_layout {

// Where the function list's member `index` (0 for C_Initialize, in the standard's order) lies:
// after the CK_VERSION that heads the list.
#if defined(_WIN32)
inline constexpr std::size_t kUlong = 4;
// Packing leaves no gap, so the first pointer follows the two version bytes at once and every
// function pointer lies at an address that is not a multiple of eight from the list's start.
inline constexpr std::size_t kFunctionListHead = 2;
#else
inline constexpr std::size_t kUlong = 8;
// The two version bytes are followed by six bytes of padding, because a pointer must start at a
// multiple of 8 here.
inline constexpr std::size_t kFunctionListHead = 8;
#endif
// Gives a byte offset from a position in the list. C_Sign is number 43, so it lies at 8 + 8 * 43 =
// 352 under LP64 and at 2 + 8 * 43 = 346 on Windows. Passing the number of members gives the
// offset just past the last one, which the size checks at the end make use of. The factor 8 is the
// size of a pointer, which the next assertion pins down.
constexpr std::size_t function(std::size_t index) { return kFunctionListHead + 8 * index; }

// Comes first so that a 32-bit build fails with a readable message. The offsets below and the
// factor in function() rest on this size.
static_assert(sizeof(void*) == 8, "the PKCS#11 layout is worked out for 64-bit pointers only");
// Settles which of the two tables of numbers applies. If the platform branch and the width of
// unsigned long disagreed, nearly every offset below would be off, and this line would point to
// the cause.
static_assert(sizeof(CK_ULONG) == kUlong);
static_assert(sizeof(CK_LONG) == kUlong);
static_assert(sizeof(CK_BYTE) == 1 && sizeof(CK_BBOOL) == 1 && sizeof(CK_UTF8CHAR) == 1);

// These three checks stand outside the platform branches because the types consist of bytes only,
// so neither packing nor the width of CK_ULONG can change them.
static_assert(sizeof(CK_VERSION) == 2);
static_assert(offsetof(CK_VERSION, major) == 0 && offsetof(CK_VERSION, minor) == 1);
static_assert(sizeof(CK_DATE) == 8);

#if defined(_WIN32)

static_assert(sizeof(CK_INFO) == 72);
static_assert(offsetof(CK_INFO, cryptokiVersion) == 0);
static_assert(offsetof(CK_INFO, manufacturerID) == 2);
static_assert(offsetof(CK_INFO, flags) == 34);
static_assert(offsetof(CK_INFO, libraryDescription) == 38);
static_assert(offsetof(CK_INFO, libraryVersion) == 70);

// 64 + 32 bytes of text, 4 of flags and two versions of 2 bytes make 104. Both text fields are
// multiples of 4, so packing changes nothing in this one; it checks field order and widths.
static_assert(sizeof(CK_SLOT_INFO) == 104);
static_assert(offsetof(CK_SLOT_INFO, manufacturerID) == 64);
static_assert(offsetof(CK_SLOT_INFO, flags) == 96);
static_assert(offsetof(CK_SLOT_INFO, hardwareVersion) == 100);
static_assert(offsetof(CK_SLOT_INFO, firmwareVersion) == 102);

// The text takes 32 + 32 + 16 + 16 = 96 bytes, flags 4, the ten counters 40, the two versions 4
// and the time 16, which makes 160. Each counter is asserted on its own because they share one
// type: swapping two would leave the size right and the meaning wrong.
static_assert(sizeof(CK_TOKEN_INFO) == 160);
static_assert(offsetof(CK_TOKEN_INFO, manufacturerID) == 32);
static_assert(offsetof(CK_TOKEN_INFO, model) == 64);
static_assert(offsetof(CK_TOKEN_INFO, serialNumber) == 80);
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxSessionCount) == 100);
static_assert(offsetof(CK_TOKEN_INFO, ulSessionCount) == 104);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxRwSessionCount) == 108);
static_assert(offsetof(CK_TOKEN_INFO, ulRwSessionCount) == 112);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxPinLen) == 116);
static_assert(offsetof(CK_TOKEN_INFO, ulMinPinLen) == 120);
static_assert(offsetof(CK_TOKEN_INFO, ulTotalPublicMemory) == 124);
static_assert(offsetof(CK_TOKEN_INFO, ulFreePublicMemory) == 128);
static_assert(offsetof(CK_TOKEN_INFO, ulTotalPrivateMemory) == 132);
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 136);
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 140);
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == 142);
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 144);

static_assert(sizeof(CK_SESSION_INFO) == 16);
static_assert(offsetof(CK_SESSION_INFO, state) == 4);
static_assert(offsetof(CK_SESSION_INFO, flags) == 8);
static_assert(offsetof(CK_SESSION_INFO, ulDeviceError) == 12);

// 4 + 8 + 4 = 16, with the pointer at offset 4. Natural alignment would put it at 8 and give 24
// bytes, so without packing the module would look for the second entry of a template at 16 while
// the client had placed it at 24.
static_assert(sizeof(CK_ATTRIBUTE) == 16);
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4);
static_assert(offsetof(CK_ATTRIBUTE, ulValueLen) == 12);

// Has the same shape as CK_ATTRIBUTE, a number, a pointer and a length, and so the same packed
// offsets 0, 4 and 12.
static_assert(sizeof(CK_MECHANISM) == 16);
static_assert(offsetof(CK_MECHANISM, pParameter) == 4);
static_assert(offsetof(CK_MECHANISM, ulParameterLen) == 12);

// Three numbers of 4 bytes in a row need no padding, so this size would be 12 with or without
// packing. The PSS parameters below are built the same way.
static_assert(sizeof(CK_MECHANISM_INFO) == 12);
static_assert(offsetof(CK_MECHANISM_INFO, ulMaxKeySize) == 4);
static_assert(offsetof(CK_MECHANISM_INFO, flags) == 8);

static_assert(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 12);
static_assert(offsetof(CK_RSA_PKCS_PSS_PARAMS, mgf) == 4);
static_assert(offsetof(CK_RSA_PKCS_PSS_PARAMS, sLen) == 8);

// Four callbacks take 32 bytes, then come 4 of flags and 8 of pointer, 44 in all. Aligned
// naturally, pReserved would move from 36 to 40 and the size to 48.
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 44);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, DestroyMutex) == 8);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, LockMutex) == 16);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, UnlockMutex) == 24);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, flags) == 32);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, pReserved) == 36);

// Two pointers and 4 bytes of flags make 20. C_GetInterfaceList fills an array of these, so a size
// rounded up to 24 would misplace each entry after the first.
static_assert(sizeof(CK_INTERFACE) == 20);
static_assert(offsetof(CK_INTERFACE, pFunctionList) == 8);
static_assert(offsetof(CK_INTERFACE, flags) == 16);

// 2 + 68 * 8 = 546 here, and 2 + 92 * 8 = 738 for the 3.0 list on the next line. These are written
// as plain numbers, while the checks after this section derive the same sizes from function(), so
// a slip in either shows.
static_assert(sizeof(CK_FUNCTION_LIST) == 546);
static_assert(sizeof(CK_FUNCTION_LIST_3_0) == 738);

#else  // LP64

// The text ends at 2 + 32 = 34 and flags must start at a multiple of 8, hence 40. After
// libraryDescription from 48 to 80 and the two version bytes the fields end at 82, and the size is
// rounded up to 88 so that the next element of an array is aligned too.
static_assert(sizeof(CK_INFO) == 88);
static_assert(offsetof(CK_INFO, cryptokiVersion) == 0);
static_assert(offsetof(CK_INFO, manufacturerID) == 2);
static_assert(offsetof(CK_INFO, flags) == 40);
static_assert(offsetof(CK_INFO, libraryDescription) == 48);
static_assert(offsetof(CK_INFO, libraryVersion) == 80);

// Text up to 96, flags up to 104 and the versions at 104 and 106 end at 108, which is rounded up
// to 112.
static_assert(sizeof(CK_SLOT_INFO) == 112);
static_assert(offsetof(CK_SLOT_INFO, manufacturerID) == 64);
static_assert(offsetof(CK_SLOT_INFO, flags) == 96);
static_assert(offsetof(CK_SLOT_INFO, hardwareVersion) == 104);
static_assert(offsetof(CK_SLOT_INFO, firmwareVersion) == 106);

// The text again takes 96 bytes and flags 8, the ten counters run from 104 to 184, and the
// versions lie at 184 and 186.
static_assert(sizeof(CK_TOKEN_INFO) == 208);
static_assert(offsetof(CK_TOKEN_INFO, manufacturerID) == 32);
static_assert(offsetof(CK_TOKEN_INFO, model) == 64);
static_assert(offsetof(CK_TOKEN_INFO, serialNumber) == 80);
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxSessionCount) == 104);
static_assert(offsetof(CK_TOKEN_INFO, ulSessionCount) == 112);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxRwSessionCount) == 120);
static_assert(offsetof(CK_TOKEN_INFO, ulRwSessionCount) == 128);
static_assert(offsetof(CK_TOKEN_INFO, ulMaxPinLen) == 136);
static_assert(offsetof(CK_TOKEN_INFO, ulMinPinLen) == 144);
static_assert(offsetof(CK_TOKEN_INFO, ulTotalPublicMemory) == 152);
static_assert(offsetof(CK_TOKEN_INFO, ulFreePublicMemory) == 160);
static_assert(offsetof(CK_TOKEN_INFO, ulTotalPrivateMemory) == 168);
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 176);
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 184);
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == 186);
// Consists of bytes and needs no alignment, so it follows directly at 188 and ends at 204. Four
// bytes of padding then bring the size to 208, a multiple of 8.
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 188);

static_assert(sizeof(CK_SESSION_INFO) == 32);
static_assert(offsetof(CK_SESSION_INFO, state) == 8);
static_assert(offsetof(CK_SESSION_INFO, flags) == 16);
static_assert(offsetof(CK_SESSION_INFO, ulDeviceError) == 24);

// Number, pointer and length take 8 bytes each, so 24 without any padding. Template code must use
// sizeof, as the same array of three entries is 72 bytes here and 48 on Windows.
static_assert(sizeof(CK_ATTRIBUTE) == 24);
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 8);
static_assert(offsetof(CK_ATTRIBUTE, ulValueLen) == 16);

static_assert(sizeof(CK_MECHANISM) == 24);
static_assert(offsetof(CK_MECHANISM, pParameter) == 8);
static_assert(offsetof(CK_MECHANISM, ulParameterLen) == 16);

static_assert(sizeof(CK_MECHANISM_INFO) == 24);
static_assert(offsetof(CK_MECHANISM_INFO, ulMaxKeySize) == 8);
static_assert(offsetof(CK_MECHANISM_INFO, flags) == 16);

static_assert(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 24);
static_assert(offsetof(CK_RSA_PKCS_PSS_PARAMS, mgf) == 8);
static_assert(offsetof(CK_RSA_PKCS_PSS_PARAMS, sLen) == 16);

// Every field is 8 bytes wide, six of them making 48. The callbacks keep the same offsets on both
// platforms, as they come before the first CK_FLAGS.
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 48);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, DestroyMutex) == 8);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, LockMutex) == 16);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, UnlockMutex) == 24);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, flags) == 32);
static_assert(offsetof(CK_C_INITIALIZE_ARGS, pReserved) == 40);

static_assert(sizeof(CK_INTERFACE) == 24);
static_assert(offsetof(CK_INTERFACE, pFunctionList) == 8);
static_assert(offsetof(CK_INTERFACE, flags) == 16);

// 8 + 68 * 8 = 552, where the leading 8 is the version with its padding. The 3.0 list has 24
// pointers more, so 552 + 192 = 744.
static_assert(sizeof(CK_FUNCTION_LIST) == 552);
static_assert(sizeof(CK_FUNCTION_LIST_3_0) == 744);

#endif

// The function lists: the 2.40 list has 68 functions, the 3.0 list the same 68 followed by 24.
// Every function the client calls, and both ends of each list, sit where the standard's order
// puts them; the 3.0 list begins with the 2.40 one.
#define VARLOW_PKCS11_FUNCTION_AT(member, index)                        \
  static_assert(offsetof(CK_FUNCTION_LIST, member) == function(index)); \
  static_assert(offsetof(CK_FUNCTION_LIST_3_0, member) == function(index));
// With both versions at offset 0, reading the version through either pointer type reaches the same
// two bytes.
static_assert(offsetof(CK_FUNCTION_LIST, version) == 0);
static_assert(offsetof(CK_FUNCTION_LIST_3_0, version) == 0);
// Each of these lines checks one member in both lists at once. The index is the member's position
// counted from 0, so a function inserted, dropped or moved ahead of a checked one shifts it by 8
// bytes or more and the build stops. Position 12 after 8 is no slip: three functions for tokens
// and PINs lie between them.
VARLOW_PKCS11_FUNCTION_AT(C_Initialize, 0)
VARLOW_PKCS11_FUNCTION_AT(C_Finalize, 1)
VARLOW_PKCS11_FUNCTION_AT(C_GetInfo, 2)
VARLOW_PKCS11_FUNCTION_AT(C_GetFunctionList, 3)
VARLOW_PKCS11_FUNCTION_AT(C_GetSlotList, 4)
VARLOW_PKCS11_FUNCTION_AT(C_GetSlotInfo, 5)
VARLOW_PKCS11_FUNCTION_AT(C_GetTokenInfo, 6)
VARLOW_PKCS11_FUNCTION_AT(C_GetMechanismList, 7)
VARLOW_PKCS11_FUNCTION_AT(C_GetMechanismInfo, 8)
VARLOW_PKCS11_FUNCTION_AT(C_OpenSession, 12)
VARLOW_PKCS11_FUNCTION_AT(C_CloseSession, 13)
VARLOW_PKCS11_FUNCTION_AT(C_GetSessionInfo, 15)
VARLOW_PKCS11_FUNCTION_AT(C_Login, 18)
VARLOW_PKCS11_FUNCTION_AT(C_Logout, 19)
VARLOW_PKCS11_FUNCTION_AT(C_GetAttributeValue, 24)
VARLOW_PKCS11_FUNCTION_AT(C_FindObjectsInit, 26)
VARLOW_PKCS11_FUNCTION_AT(C_FindObjects, 27)
VARLOW_PKCS11_FUNCTION_AT(C_FindObjectsFinal, 28)
VARLOW_PKCS11_FUNCTION_AT(C_SignInit, 42)
VARLOW_PKCS11_FUNCTION_AT(C_Sign, 43)
VARLOW_PKCS11_FUNCTION_AT(C_WaitForSlotEvent, 67)
#undef VARLOW_PKCS11_FUNCTION_AT
static_assert(offsetof(CK_FUNCTION_LIST_3_0, C_GetInterfaceList) == function(68));
static_assert(offsetof(CK_FUNCTION_LIST_3_0, C_GetInterface) == function(69));
static_assert(offsetof(CK_FUNCTION_LIST_3_0, C_LoginUser) == function(70));
// The last of the 24 additions: 68 + 24 = 92 members, so its index is 91.
static_assert(offsetof(CK_FUNCTION_LIST_3_0, C_MessageVerifyFinal) == function(91));
// function(68) is the offset just behind the last member, number 67, so this equality shows that
// nothing follows C_WaitForSlotEvent and no padding is added at the end. The next line does the
// same for the 92 members of the 3.0 list.
static_assert(sizeof(CK_FUNCTION_LIST) == function(68));
static_assert(sizeof(CK_FUNCTION_LIST_3_0) == function(92));

}  // namespace varlow::pkcs11_layout

// ---------------------------------------------------------------------------------------------
// Return values (CKR_), 2.40 to 3.2
// ---------------------------------------------------------------------------------------------

inline constexpr CK_RV CKR_OK = 0x00000000UL;
// Mostly travels towards the module: a CK_NOTIFY callback returns it to stop the running call. The
// call that was stopped then reports CKR_FUNCTION_CANCELED.
inline constexpr CK_RV CKR_CANCEL = 0x00000001UL;
// Memory ran out on the computer; CKR_DEVICE_MEMORY is the counterpart for the token. Only the
// second can be cured by removing objects from the token.
inline constexpr CK_RV CKR_HOST_MEMORY = 0x00000002UL;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x00000003UL;
// The numbering has gaps, as here from 3 to 5. The values are shared with modules already built,
// so they are fixed and must not be closed up or derived by counting.
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x00000005UL;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x00000006UL;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x00000007UL;
// Not a failure: C_WaitForSlotEvent with CKF_DONT_BLOCK gives it when no slot has changed since
// the last look.
inline constexpr CK_RV CKR_NO_EVENT = 0x00000008UL;
inline constexpr CK_RV CKR_NEED_TO_CREATE_THREADS = 0x00000009UL;
inline constexpr CK_RV CKR_CANT_LOCK = 0x0000000AUL;
inline constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x00000010UL;
// From C_GetAttributeValue this and the next code but one can mean partial success: other entries
// of the same template may have been filled in. Asking for a private key's CKA_VALUE is the
// typical cause.
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x00000011UL;
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x00000012UL;
inline constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x00000013UL;
inline constexpr CK_RV CKR_ACTION_PROHIBITED = 0x0000001BUL;
inline constexpr CK_RV CKR_DATA_INVALID = 0x00000020UL;
inline constexpr CK_RV CKR_DATA_LEN_RANGE = 0x00000021UL;
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x00000030UL;
inline constexpr CK_RV CKR_DEVICE_MEMORY = 0x00000031UL;
// The token was taken out while a function was running. Its sessions are gone with it, so recovery
// starts again at the slot with a new session and login, not by repeating the call.
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x00000032UL;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x00000040UL;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x00000041UL;
inline constexpr CK_RV CKR_AEAD_DECRYPT_FAILED = 0x00000042UL;
inline constexpr CK_RV CKR_FUNCTION_CANCELED = 0x00000050UL;
inline constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x00000051UL;
// Also the answer of a function a module does not implement. Its pointer in the list still leads
// to a stub that returns this code, so a filled pointer is no proof of support.
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x00000054UL;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x00000060UL;
inline constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x00000062UL;
inline constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x00000063UL;
inline constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x00000064UL;
inline constexpr CK_RV CKR_KEY_CHANGED = 0x00000065UL;
inline constexpr CK_RV CKR_KEY_NEEDED = 0x00000066UL;
inline constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x00000067UL;
// The key exists, but its attributes forbid this use: C_SignInit gives it for a key whose CKA_SIGN
// is false. Choosing another key helps, another mechanism does not.
inline constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x00000068UL;
inline constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x00000069UL;
inline constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x0000006AUL;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x00000070UL;
inline constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x00000071UL;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x00000082UL;
// A former operation or search in this session was never finished, usually because an error path
// skipped the closing call. CKR_OPERATION_NOT_INITIALIZED is the opposite case, a step without its
// Init or after the operation has ended.
inline constexpr CK_RV CKR_OPERATION_ACTIVE = 0x00000090UL;
inline constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x00000091UL;
// Wrong PIN, and the attempt normally counts against the token's limit. Never repeat the login
// automatically with the same PIN, as a few rounds end in CKR_PIN_LOCKED.
inline constexpr CK_RV CKR_PIN_INCORRECT = 0x000000A0UL;
// Concerns the form of a new PIN, such as characters the token does not accept, and not a failed
// login. CKR_PIN_LEN_RANGE says the same of its length.
inline constexpr CK_RV CKR_PIN_INVALID = 0x000000A1UL;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0x000000A2UL;
inline constexpr CK_RV CKR_PIN_EXPIRED = 0x000000A3UL;
inline constexpr CK_RV CKR_PIN_LOCKED = 0x000000A4UL;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0x000000B0UL;
inline constexpr CK_RV CKR_SESSION_COUNT = 0x000000B1UL;
// What a handle gives once its session is closed, for instance after C_CloseAllSessions or removal
// of the token. A client that caches sessions has to drop the handle and the object handles found
// through it.
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0x000000B3UL;
inline constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0x000000B4UL;
inline constexpr CK_RV CKR_SESSION_READ_ONLY = 0x000000B5UL;
inline constexpr CK_RV CKR_SESSION_EXISTS = 0x000000B6UL;
inline constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0x000000B7UL;
inline constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0x000000B8UL;
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0x000000C0UL;
// The signature could be refused on its length alone, without any computation. For a caller of
// C_Verify it is as much a rejection as CKR_SIGNATURE_INVALID.
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0x000000C1UL;
inline constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0x000000D0UL;
inline constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0x000000D1UL;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0x000000E0UL;
inline constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0x000000E1UL;
inline constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0x000000E2UL;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0x000000F0UL;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0x000000F1UL;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0x000000F2UL;
// Because a login covers all sessions with the token, this can come from a login made elsewhere in
// the same process. The user is logged in, but the PIN passed with this call has not been checked,
// so do not take the code as proof that the PIN was right.
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x00000100UL;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x00000101UL;
inline constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x00000102UL;
inline constexpr CK_RV CKR_USER_TYPE_INVALID = 0x00000103UL;
inline constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x00000104UL;
inline constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x00000105UL;
inline constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x00000110UL;
inline constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x00000112UL;
inline constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x00000113UL;
inline constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x00000114UL;
inline constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x00000115UL;
inline constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x00000120UL;
inline constexpr CK_RV CKR_RANDOM_NO_RNG = 0x00000121UL;
inline constexpr CK_RV CKR_DOMAIN_PARAMS_INVALID = 0x00000130UL;
inline constexpr CK_RV CKR_CURVE_NOT_SUPPORTED = 0x00000140UL;
// The output length has been set to what is needed and the operation stays active, so enlarge the
// buffer and repeat the same call without a new Init.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x00000150UL;
inline constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x00000160UL;
inline constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x00000170UL;
inline constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x00000180UL;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x00000190UL;
// For a client this is usually acceptable, but it should remember that it did not do the
// initialising: calling C_Finalize later would pull the module from under whoever did.
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x00000191UL;
inline constexpr CK_RV CKR_MUTEX_BAD = 0x000001A0UL;
inline constexpr CK_RV CKR_MUTEX_NOT_LOCKED = 0x000001A1UL;
inline constexpr CK_RV CKR_NEW_PIN_MODE = 0x000001B0UL;
inline constexpr CK_RV CKR_NEXT_OTP = 0x000001B1UL;
inline constexpr CK_RV CKR_EXCEEDED_MAX_ITERATIONS = 0x000001B5UL;
inline constexpr CK_RV CKR_FIPS_SELF_TEST_FAILED = 0x000001B6UL;
inline constexpr CK_RV CKR_LIBRARY_LOAD_FAILED = 0x000001B7UL;
inline constexpr CK_RV CKR_PIN_TOO_WEAK = 0x000001B8UL;
inline constexpr CK_RV CKR_PUBLIC_KEY_INVALID = 0x000001B9UL;
// The user declined the request, for example at the reader's own display. Repeating it unasked
// would only prompt again.
inline constexpr CK_RV CKR_FUNCTION_REJECTED = 0x00000200UL;
inline constexpr CK_RV CKR_TOKEN_RESOURCE_EXCEEDED = 0x00000201UL;
inline constexpr CK_RV CKR_OPERATION_CANCEL_FAILED = 0x00000202UL;
inline constexpr CK_RV CKR_KEY_EXHAUSTED = 0x00000203UL;
inline constexpr CK_RV CKR_PENDING = 0x00000204UL;
inline constexpr CK_RV CKR_SESSION_ASYNC_NOT_SUPPORTED = 0x00000205UL;
inline constexpr CK_RV CKR_SEED_RANDOM_REQUIRED = 0x00000206UL;
inline constexpr CK_RV CKR_OPERATION_NOT_VALIDATED = 0x00000207UL;
inline constexpr CK_RV CKR_TOKEN_NOT_INITIALIZED = 0x00000208UL;
inline constexpr CK_RV CKR_PARAMETER_SET_NOT_SUPPORTED = 0x00000209UL;
// The start of the range left to vendors, recognised by the top bit of 32. Test it with a bitwise
// and, not for equality: a vendor's code 0x80000005 has the bit set but differs from this value.
// The constants of the same name ending for classes, keys, attributes and mechanisms work alike.
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;

// ---------------------------------------------------------------------------------------------
// Flags (CKF_)
// ---------------------------------------------------------------------------------------------

// CK_C_INITIALIZE_ARGS.flags
inline constexpr CK_FLAGS CKF_LIBRARY_CANT_CREATE_OS_THREADS = 0x00000001UL;
// Lets the module use the system's locks. Together with four null callbacks it is the simple
// choice for a program with several threads.
inline constexpr CK_FLAGS CKF_OS_LOCKING_OK = 0x00000002UL;

// CK_SLOT_INFO.flags
inline constexpr CK_FLAGS CKF_TOKEN_PRESENT = 0x00000001UL;
// Tells whether CKF_TOKEN_PRESENT can change at all: in a slot without this bit the token counts
// as permanently there.
inline constexpr CK_FLAGS CKF_REMOVABLE_DEVICE = 0x00000002UL;
inline constexpr CK_FLAGS CKF_HW_SLOT = 0x00000004UL;

// CK_TOKEN_INFO.flags
inline constexpr CK_FLAGS CKF_RNG = 0x00000001UL;
inline constexpr CK_FLAGS CKF_WRITE_PROTECTED = 0x00000002UL;
// Some functions or objects need a login first. Without the bit, a client can look for keys and
// sign without asking for a PIN.
inline constexpr CK_FLAGS CKF_LOGIN_REQUIRED = 0x00000004UL;
// If this is missing, the user has no PIN yet, and C_Login as CKU_USER fails with
// CKR_USER_PIN_NOT_INITIALIZED. Checking it first spares the user a pointless prompt.
inline constexpr CK_FLAGS CKF_USER_PIN_INITIALIZED = 0x00000008UL;
inline constexpr CK_FLAGS CKF_RESTORE_KEY_NOT_NEEDED = 0x00000020UL;
inline constexpr CK_FLAGS CKF_CLOCK_ON_TOKEN = 0x00000040UL;
// The PIN is entered on the reader or in a dialog of the driver. C_Login then takes a null PIN
// with length 0, and the program should not ask for one itself.
inline constexpr CK_FLAGS CKF_PROTECTED_AUTHENTICATION_PATH = 0x00000100UL;
inline constexpr CK_FLAGS CKF_DUAL_CRYPTO_OPERATIONS = 0x00000200UL;
inline constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x00000400UL;
inline constexpr CK_FLAGS CKF_SECONDARY_AUTHENTICATION = 0x00000800UL;
// At least one wrong user PIN has been entered since the last good one. Tokens need not report
// this, so a clear bit does not prove that all attempts are left.
inline constexpr CK_FLAGS CKF_USER_PIN_COUNT_LOW = 0x00010000UL;
inline constexpr CK_FLAGS CKF_USER_PIN_FINAL_TRY = 0x00020000UL;
inline constexpr CK_FLAGS CKF_USER_PIN_LOCKED = 0x00040000UL;
inline constexpr CK_FLAGS CKF_USER_PIN_TO_BE_CHANGED = 0x00080000UL;
// The four bits for the security officer repeat the user's four, shifted left by 4: 0x00010000
// becomes 0x00100000, and 0x00080000 becomes 0x00800000.
inline constexpr CK_FLAGS CKF_SO_PIN_COUNT_LOW = 0x00100000UL;
inline constexpr CK_FLAGS CKF_SO_PIN_FINAL_TRY = 0x00200000UL;
inline constexpr CK_FLAGS CKF_SO_PIN_LOCKED = 0x00400000UL;
inline constexpr CK_FLAGS CKF_SO_PIN_TO_BE_CHANGED = 0x00800000UL;
inline constexpr CK_FLAGS CKF_ERROR_STATE = 0x01000000UL;

// CK_SESSION_INFO.flags and C_OpenSession
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x00000002UL;
// Kept for compatibility and required in each C_OpenSession call, although serial sessions are the
// only kind that call gives without it being an error.
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x00000004UL;
inline constexpr CK_FLAGS CKF_ASYNC_SESSION = 0x00000008UL;

// CK_MECHANISM_INFO.flags
inline constexpr CK_FLAGS CKF_HW = 0x00000001UL;
inline constexpr CK_FLAGS CKF_MESSAGE_ENCRYPT = 0x00000002UL;
inline constexpr CK_FLAGS CKF_MESSAGE_DECRYPT = 0x00000004UL;
inline constexpr CK_FLAGS CKF_MESSAGE_SIGN = 0x00000008UL;
inline constexpr CK_FLAGS CKF_MESSAGE_VERIFY = 0x00000010UL;
inline constexpr CK_FLAGS CKF_MULTI_MESSAGE = 0x00000020UL;
// Describes no mechanism; it stands in this range so that C_SessionCancel can name a running
// search with the same kind of bits as the cryptographic operations.
inline constexpr CK_FLAGS CKF_FIND_OBJECTS = 0x00000040UL;
inline constexpr CK_FLAGS CKF_ENCRYPT = 0x00000100UL;
inline constexpr CK_FLAGS CKF_DECRYPT = 0x00000200UL;
inline constexpr CK_FLAGS CKF_DIGEST = 0x00000400UL;
// The bit to look for before choosing a mechanism for C_SignInit. A mechanism can be in the
// token's list and lack it, for example when the token offers it for verifying only.
inline constexpr CK_FLAGS CKF_SIGN = 0x00000800UL;
inline constexpr CK_FLAGS CKF_SIGN_RECOVER = 0x00001000UL;
inline constexpr CK_FLAGS CKF_VERIFY = 0x00002000UL;
inline constexpr CK_FLAGS CKF_VERIFY_RECOVER = 0x00004000UL;
inline constexpr CK_FLAGS CKF_GENERATE = 0x00008000UL;
inline constexpr CK_FLAGS CKF_GENERATE_KEY_PAIR = 0x00010000UL;
inline constexpr CK_FLAGS CKF_WRAP = 0x00020000UL;
inline constexpr CK_FLAGS CKF_UNWRAP = 0x00040000UL;
inline constexpr CK_FLAGS CKF_DERIVE = 0x00080000UL;
// The EC bits qualify the EC mechanisms: which field a curve may be over, how its parameters may
// be given and which point forms are accepted. They have no meaning for RSA entries.
inline constexpr CK_FLAGS CKF_EC_F_P = 0x00100000UL;
inline constexpr CK_FLAGS CKF_EC_F_2M = 0x00200000UL;
inline constexpr CK_FLAGS CKF_EC_ECPARAMETERS = 0x00400000UL;
inline constexpr CK_FLAGS CKF_EC_OID = 0x00800000UL;
inline constexpr CK_FLAGS CKF_EC_UNCOMPRESS = 0x01000000UL;
inline constexpr CK_FLAGS CKF_EC_COMPRESS = 0x02000000UL;
inline constexpr CK_FLAGS CKF_EC_CURVENAME = 0x04000000UL;
inline constexpr CK_FLAGS CKF_EXTENSION = 0x80000000UL;

// C_WaitForSlotEvent
inline constexpr CK_FLAGS CKF_DONT_BLOCK = 0x00000001UL;
// CK_INTERFACE.flags
inline constexpr CK_FLAGS CKF_INTERFACE_FORK_SAFE = 0x00000001UL;
// C_EncryptMessageNext and friends
inline constexpr CK_FLAGS CKF_END_OF_MESSAGE = 0x00000001UL;
// Attribute types whose value is an array of attributes
inline constexpr CK_FLAGS CKF_ARRAY_ATTRIBUTE = 0x40000000UL;

// ---------------------------------------------------------------------------------------------
// Users (CKU_) and session states (CKS_)
// ---------------------------------------------------------------------------------------------

inline constexpr CK_USER_TYPE CKU_SO = 0UL;
inline constexpr CK_USER_TYPE CKU_USER = 1UL;
// Not a third kind of user but a renewed proof for one operation. It is valid only while an
// operation with a CKA_ALWAYS_AUTHENTICATE key waits between its Init and the signing or
// decryption, and it does not change the session's state.
inline constexpr CK_USER_TYPE CKU_CONTEXT_SPECIFIC = 2UL;

// The value is the outcome of two facts: user login turns 0 into 1 in a read-only session and 2
// into 3 in a read-write one. There is no read-only state for the security officer, whose login is
// refused with CKR_SESSION_READ_ONLY_EXISTS while a read-only session is open.
inline constexpr CK_STATE CKS_RO_PUBLIC_SESSION = 0UL;
inline constexpr CK_STATE CKS_RO_USER_FUNCTIONS = 1UL;
inline constexpr CK_STATE CKS_RW_PUBLIC_SESSION = 2UL;
inline constexpr CK_STATE CKS_RW_USER_FUNCTIONS = 3UL;
inline constexpr CK_STATE CKS_RW_SO_FUNCTIONS = 4UL;

// ---------------------------------------------------------------------------------------------
// Object classes (CKO_), key types (CKK_), certificate types (CKC_)
// ---------------------------------------------------------------------------------------------

inline constexpr CK_OBJECT_CLASS CKO_DATA = 0x00000000UL;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 0x00000001UL;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 0x00000002UL;
// Such objects usually carry CKA_PRIVATE, and then a search before login does not find them. An
// empty result may therefore mean that the login is missing rather than the key.
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 0x00000003UL;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 0x00000004UL;
inline constexpr CK_OBJECT_CLASS CKO_HW_FEATURE = 0x00000005UL;
inline constexpr CK_OBJECT_CLASS CKO_DOMAIN_PARAMETERS = 0x00000006UL;
inline constexpr CK_OBJECT_CLASS CKO_MECHANISM = 0x00000007UL;
inline constexpr CK_OBJECT_CLASS CKO_OTP_KEY = 0x00000008UL;
inline constexpr CK_OBJECT_CLASS CKO_PROFILE = 0x00000009UL;
inline constexpr CK_OBJECT_CLASS CKO_VENDOR_DEFINED = 0x80000000UL;

// RSA is 0, so a CK_KEY_TYPE left at zero reads as RSA. Whether the attribute was really returned
// has to be judged from ulValueLen. The X.509 certificate type and the data object class are 0 as
// well.
inline constexpr CK_KEY_TYPE CKK_RSA = 0x00000000UL;
inline constexpr CK_KEY_TYPE CKK_DSA = 0x00000001UL;
inline constexpr CK_KEY_TYPE CKK_DH = 0x00000002UL;
inline constexpr CK_KEY_TYPE CKK_EC = 0x00000003UL;
inline constexpr CK_KEY_TYPE CKK_X9_42_DH = 0x00000004UL;
inline constexpr CK_KEY_TYPE CKK_KEA = 0x00000005UL;
inline constexpr CK_KEY_TYPE CKK_GENERIC_SECRET = 0x00000010UL;
inline constexpr CK_KEY_TYPE CKK_AES = 0x0000001FUL;
// Ed25519 and its relatives have a type of their own. A filter on CKK_EC does not find them, and
// they sign with CKM_EDDSA instead of the CKM_ECDSA mechanisms.
inline constexpr CK_KEY_TYPE CKK_EC_EDWARDS = 0x00000040UL;
inline constexpr CK_KEY_TYPE CKK_EC_MONTGOMERY = 0x00000041UL;
inline constexpr CK_KEY_TYPE CKK_VENDOR_DEFINED = 0x80000000UL;

inline constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0x00000000UL;
inline constexpr CK_CERTIFICATE_TYPE CKC_X_509_ATTR_CERT = 0x00000001UL;
inline constexpr CK_CERTIFICATE_TYPE CKC_WTLS = 0x00000002UL;
inline constexpr CK_CERTIFICATE_TYPE CKC_VENDOR_DEFINED = 0x80000000UL;

// ---------------------------------------------------------------------------------------------
// Attributes (CKA_)
// ---------------------------------------------------------------------------------------------

inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x00000000UL;
// True for an object stored on the token, false for one that disappears with its session. Setting
// it in a search template leaves out the temporary objects.
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x00000001UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x00000002UL;
// UTF-8 text whose length is ulValueLen, with neither a terminator nor the blank padding of the
// token's own label. It is free text and need not be unique.
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x00000003UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNIQUE_ID = 0x00000004UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x00000010UL;
// What it holds depends on the class: the DER encoding for an X.509 certificate, the secret itself
// for a secret or EC private key. In the second case a sensitive key answers with
// CKR_ATTRIBUTE_SENSITIVE.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x00000011UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_OBJECT_ID = 0x00000012UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x00000080UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x00000081UL;
// The DER encoding of the INTEGER, with tag and length, not the bare number: serial number 5 is
// the three bytes 02 01 05. Some tokens leave the header out, so a comparison that must work
// broadly should take account of both.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x00000082UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_AC_ISSUER = 0x00000083UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_OWNER = 0x00000084UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ATTR_TYPES = 0x00000085UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TRUSTED = 0x00000086UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_CATEGORY = 0x00000087UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_JAVA_MIDP_SECURITY_DOMAIN = 0x00000088UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_URL = 0x00000089UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_HASH_OF_SUBJECT_PUBLIC_KEY = 0x0000008AUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_HASH_OF_ISSUER_PUBLIC_KEY = 0x0000008BUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_NAME_HASH_ALGORITHM = 0x0000008CUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CHECK_VALUE = 0x00000090UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x00000100UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x00000101UL;
// An arbitrary byte string by which a private key, its public key and its certificate are matched:
// all three conventionally carry the same one. The module need not enforce this, so several
// objects of one class may share an identifier or have an empty one.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x00000102UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x00000103UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x00000104UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x00000105UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x00000106UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x00000107UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x00000108UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN_RECOVER = 0x00000109UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x0000010AUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY_RECOVER = 0x0000010BUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE = 0x0000010CUL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_START_DATE = 0x00000110UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_END_DATE = 0x00000111UL;
// Unsigned and big-endian, with the most significant byte first. An RSA signature is as long as
// the modulus: 2048 bits give 256 bytes, from which a buffer can be sized.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x00000120UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x00000121UL;
// Stored in the same big-endian form: the usual 65537 is the three bytes 01 00 01, not a CK_ULONG.
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x00000122UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE_EXPONENT = 0x00000123UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_1 = 0x00000124UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_2 = 0x00000125UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_1 = 0x00000126UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_2 = 0x00000127UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_COEFFICIENT = 0x00000128UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_KEY_INFO = 0x00000129UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME = 0x00000130UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBPRIME = 0x00000131UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_BASE = 0x00000132UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_BITS = 0x00000133UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBPRIME_BITS = 0x00000134UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_BITS = 0x00000160UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x00000161UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x00000162UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LOCAL = 0x00000163UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_NEVER_EXTRACTABLE = 0x00000164UL;
// History rather than present state: true only if CKA_SENSITIVE has been true throughout the key's
// life. CKA_NEVER_EXTRACTABLE gives the same account of CKA_EXTRACTABLE having been false.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_SENSITIVE = 0x00000165UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_GEN_MECHANISM = 0x00000166UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODIFIABLE = 0x00000170UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_COPYABLE = 0x00000171UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DESTROYABLE = 0x00000172UL;
// DER-encoded parameters, as a rule the object identifier of a named curve. Compare the encoded
// bytes to recognise a curve, since the key type alone says only that it is an EC key.
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_PARAMS = 0x00000180UL;
// The point wrapped in a DER OCTET STRING. On P-256 an uncompressed point is 65 bytes, so the
// value is 67 bytes starting 04 41 04, where the first 04 is the DER tag and the last marks the
// uncompressed form.
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_POINT = 0x00000181UL;
// Asks for the PIN again for each use of the key. Read it before signing to know whether the login
// with CKU_CONTEXT_SPECIFIC is needed; a cached ordinary login does not satisfy it.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_AUTHENTICATE = 0x00000202UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP_WITH_TRUSTED = 0x00000210UL;
// The array bit is part of the type: 0x40000000 | 0x211 = 0x40000211. The value is itself an array
// of CK_ATTRIBUTE whose ulValueLen counts bytes, so divide by sizeof(CK_ATTRIBUTE) for the number
// of entries. Each inner entry has a buffer and a length of its own that need the same care as the
// outer one.
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP_TEMPLATE = CKF_ARRAY_ATTRIBUTE | 0x00000211UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP_TEMPLATE = CKF_ARRAY_ATTRIBUTE | 0x00000212UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE_TEMPLATE = CKF_ARRAY_ATTRIBUTE | 0x00000213UL;
// Has the array bit too, but its elements are CK_MECHANISM_TYPE values, not attributes. Code that
// descends into each type with that bit has to make an exception for this one.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ALLOWED_MECHANISMS = CKF_ARRAY_ATTRIBUTE | 0x00000600UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_DEFINED = 0x80000000UL;

// ---------------------------------------------------------------------------------------------
// Mechanisms (CKM_): RSA, PSS, digests, EC
// ---------------------------------------------------------------------------------------------

inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x00000000UL;
// Pads and signs but does not hash: the caller supplies the DER DigestInfo, not the bare digest.
// For SHA-256 that is 19 bytes of header and 32 of digest, 51 in all. The input may be at most the
// modulus length less 11, so 245 bytes for a 2048-bit key.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x00000001UL;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_9796 = 0x00000002UL;
// Raw RSA without padding, so the caller has to build the full block itself, as long as the
// modulus.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x00000003UL;
inline constexpr CK_MECHANISM_TYPE CKM_MD5_RSA_PKCS = 0x00000005UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS = 0x00000006UL;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_OAEP = 0x00000009UL;
// Expects the finished digest, whose length must fit hashAlg in the parameters: 32 bytes for
// CKM_SHA256. No DigestInfo header goes in front, unlike CKM_RSA_PKCS.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_PSS = 0x0000000DUL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS_PSS = 0x0000000EUL;
// Hashes inside the module, so the input is the message itself. Passing a digest would still
// succeed but sign the digest of the digest, which no verifier of the message accepts.
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x00000040UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384_RSA_PKCS = 0x00000041UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_RSA_PKCS = 0x00000042UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS_PSS = 0x00000043UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384_RSA_PKCS_PSS = 0x00000044UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_RSA_PKCS_PSS = 0x00000045UL;
// SHA-224 was numbered after SHA-512, so the codes do not follow the digest size. Map digests to
// mechanisms with a table and not by adding an offset.
inline constexpr CK_MECHANISM_TYPE CKM_SHA224_RSA_PKCS = 0x00000046UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA224_RSA_PKCS_PSS = 0x00000047UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_224 = 0x00000048UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512_256 = 0x0000004CUL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_256_RSA_PKCS = 0x00000060UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_384_RSA_PKCS = 0x00000061UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_512_RSA_PKCS = 0x00000062UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_256_RSA_PKCS_PSS = 0x00000063UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_384_RSA_PKCS_PSS = 0x00000064UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_512_RSA_PKCS_PSS = 0x00000065UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_224_RSA_PKCS = 0x00000066UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_224_RSA_PKCS_PSS = 0x00000067UL;
inline constexpr CK_MECHANISM_TYPE CKM_MD5 = 0x00000210UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA_1 = 0x00000220UL;
// Serves twice: as the mechanism of C_DigestInit and as hashAlg in the PSS parameters. The signing
// mechanisms have separate codes and do not belong in that field.
inline constexpr CK_MECHANISM_TYPE CKM_SHA256 = 0x00000250UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA224 = 0x00000255UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA384 = 0x00000260UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA512 = 0x00000270UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_256 = 0x000002B0UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_224 = 0x000002B5UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_384 = 0x000002C0UL;
inline constexpr CK_MECHANISM_TYPE CKM_SHA3_512 = 0x000002D0UL;
inline constexpr CK_MECHANISM_TYPE CKM_EC_KEY_PAIR_GEN = 0x00001040UL;
// Signs a digest made by the caller and returns r and s side by side, each at the full width of
// the curve's order: 64 bytes for P-256 and 96 for P-384. X.509 and TLS use a DER SEQUENCE of the
// two numbers instead, so the result has to be converted for them.
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x00001041UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA1 = 0x00001042UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA224 = 0x00001043UL;
// Hashes the message in the module, and the result has the same r and s form as CKM_ECDSA. A token
// may offer only the plain mechanism, and the digest then has to be computed outside.
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA256 = 0x00001044UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA384 = 0x00001045UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA512 = 0x00001046UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA3_224 = 0x00001047UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA3_256 = 0x00001048UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA3_384 = 0x00001049UL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA3_512 = 0x0000104AUL;
inline constexpr CK_MECHANISM_TYPE CKM_ECDH1_DERIVE = 0x00001050UL;
inline constexpr CK_MECHANISM_TYPE CKM_EC_EDWARDS_KEY_PAIR_GEN = 0x00001055UL;
inline constexpr CK_MECHANISM_TYPE CKM_EDDSA = 0x00001057UL;
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_DEFINED = 0x80000000UL;

// Mask generation functions for CK_RSA_PKCS_PSS_PARAMS.mgf (CKG_)
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA1 = 0x00000001UL;
// These codes are a series of their own and not the CKM_ digest values: SHA-256 is 2 here and
// 0x250 there. Both types are CK_ULONG, so putting one in the place of the other compiles.
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA256 = 0x00000002UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA384 = 0x00000003UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA512 = 0x00000004UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA224 = 0x00000005UL;
// The SHA-3 functions start with 224, whereas CKM_SHA3_256_RSA_PKCS_PSS comes before the 224
// variant in the mechanism list. The two series therefore cannot be converted by a constant
// difference either.
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_224 = 0x00000006UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_256 = 0x00000007UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_384 = 0x00000008UL;
inline constexpr CK_RSA_PKCS_MGF_TYPE CKG_MGF1_SHA3_512 = 0x00000009UL;

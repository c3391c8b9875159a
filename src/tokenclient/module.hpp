#pragma once

#include <memory>
#include <string>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "platform/dynlib.hpp"
#include "tokenclient/pkcs11.hpp"

namespace varlow {

// Told of every call into a module, on the thread that makes it, before and after: the run's
// watchdog, which ends a run whose token stops answering. Calls never overlap (the token client
// serialises them); both notices are quick and never fail.
class ModuleCallWatch {
 public:
  virtual void callStarted() noexcept = 0;
  virtual void callFinished() noexcept = 0;

 protected:
  ~ModuleCallWatch() = default;
};

// Makes `watch` the one told of every module call in this process; nullptr for none. Set before
// the first module is loaded, cleared after the last has been unloaded.
void watchModuleCalls(ModuleCallWatch* watch) noexcept;

// One call into the module's code, the watch told of it for as long as this lives: every
// function of the list, and the loading and unloading of the library (its initialisers and
// finalisers are the module's code too).
class ModuleCall {
 public:
  ModuleCall() noexcept;
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  ModuleCallWatch* watch_;
};

// The module functions the token client calls, copied out of whichever function list the module
// gave (2.x or 3.x). A function the module leaves null answers CKR_FUNCTION_NOT_SUPPORTED
// instead of crashing the process.
struct ModuleFunctions {
  CK_C_Initialize initialize = nullptr;
  CK_C_Finalize finalize = nullptr;
  CK_C_GetInfo getInfo = nullptr;
  CK_C_GetSlotList getSlotList = nullptr;
  CK_C_GetSlotInfo getSlotInfo = nullptr;
  CK_C_GetTokenInfo getTokenInfo = nullptr;
  CK_C_GetMechanismList getMechanismList = nullptr;
  CK_C_GetMechanismInfo getMechanismInfo = nullptr;
  CK_C_OpenSession openSession = nullptr;
  CK_C_CloseSession closeSession = nullptr;
  CK_C_GetSessionInfo getSessionInfo = nullptr;
  CK_C_Login login = nullptr;
  CK_C_GetAttributeValue getAttributeValue = nullptr;
  CK_C_FindObjectsInit findObjectsInit = nullptr;
  CK_C_FindObjects findObjects = nullptr;
  CK_C_FindObjectsFinal findObjectsFinal = nullptr;
  CK_C_SignInit signInit = nullptr;
  CK_C_Sign sign = nullptr;

  template <class F, class... Args>
  static CK_RV call(F f, Args... args) {
    if (!f) return CKR_FUNCTION_NOT_SUPPORTED;
    ModuleCall watched;
    return f(args...);
  }

  // The call of a token operation: made only while `deadline` has time left, so an operation
  // whose previous call came back late stops before the next one. The deadline's error ("context
  // deadline exceeded") when it has passed; the module's answer otherwise. Closing sessions and
  // finalising use call(): they have no time limit.
  template <class F, class... Args>
  static Result<CK_RV> callInTime(const Deadline& deadline, F f, Args... args) {
    if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
    return call(f, args...);
  }
};

// A loaded PKCS#11 module: the library, its functions and whether this process's
// C_Initialize is the one that initialised it. The destructor calls C_Finalize when that
// initialisation was ours, then unloads the library.
class Module {
 public:
  // Loads the library at `path` (already canonical) and obtains its function list through
  // C_GetInterface (3.2, 3.1, 3.0) or else C_GetFunctionList. Errors:
  // "pkcs11: load \"<path>\": <system message>", "pkcs11: load \"<path>\": module exports
  // neither C_GetInterface nor C_GetFunctionList", "pkcs11: no compatible interface in
  // \"<path>\": <rv>".
  static Result<std::unique_ptr<Module>> load(const std::string& path);

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // C_Initialize with OS locking, falling back to the null argument when the module answers
  // CKR_CANT_LOCK, CKR_NEED_TO_CREATE_THREADS or CKR_ARGUMENTS_BAD. An already initialised
  // module is accepted (and then never finalised by us). The error is the bare cause, e.g.
  // "CKR_DEVICE_ERROR" or "OS-locking initialization failed: <rv>; legacy initialization
  // failed: <rv>"; callers add their context.
  Result<void> initialize();
  // C_Finalize when our C_Initialize succeeded (CKR_CRYPTOKI_NOT_INITIALIZED counts as done);
  // nothing otherwise. After a failed C_Finalize the initialisation is still counted as ours.
  Result<void> finalize();
  // Finalises if ours and unloads; afterwards no function may be called.
  Result<void> unload();

  const ModuleFunctions& functions() const { return functions_; }
  const std::string& path() const { return path_; }
  // The version of the function list in use (2.x from C_GetFunctionList, 3.x from an
  // interface).
  CK_VERSION interfaceVersion() const { return interface_version_; }

 private:
  Module(std::string path, platform::DynamicLibrary library)
      : path_(std::move(path)), library_(std::move(library)) {}

  std::string path_;
  platform::DynamicLibrary library_;
  ModuleFunctions functions_;
  CK_VERSION interface_version_{0, 0};
  bool owns_initialization_ = false;
};

// A module made ready as TokenClient::open makes it: the path made canonical, the library
// loaded, C_Initialize done. Errors: "pkcs11: canonicalize module path: <cause>",
// Module::load's, "pkcs11: initialize module \"<path>\": <cause>", or "context deadline
// exceeded" (checked after loading).
struct ReadyModule {
  std::unique_ptr<Module> module;
  std::string path;  // canonical, as loaded and quoted in messages
};
Result<ReadyModule> loadAndInitialize(const std::string& modulePath, const Deadline& deadline);

}  // namespace varlow

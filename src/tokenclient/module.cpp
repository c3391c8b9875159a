/*
 * Loads a PKCS#11 library, picks a function list from it, and initialises, finalises and unloads
 * it. loadAndInitialize drives the opening: canonical path, Module::load, a deadline check, then
 * initialize. Calls into the library are wrapped in a ModuleCall, which tells the process-wide
 * watch when each starts and ends. Ownership of the initialisation is kept in one flag, set by a
 * successful C_Initialize and consulted by finalize. Unloading must come last, because the copied
 * function pointers lead into the library's code.
 */
#include "tokenclient/module.hpp"

#include <atomic>

#include "platform/path.hpp"
#include "tokenclient/return_values.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

std::atomic<ModuleCallWatch*> g_watch{nullptr};

// A template because the 2.x and 3.x lists are separate types that share these member names. Only
// pointers are copied, so the result is usable only while the library stays loaded.
template <class List>
ModuleFunctions copyFunctions(const List& list) {
  ModuleFunctions f;
  f.initialize = list.C_Initialize;
  f.finalize = list.C_Finalize;
  f.getInfo = list.C_GetInfo;
  f.getSlotList = list.C_GetSlotList;
  f.getSlotInfo = list.C_GetSlotInfo;
  f.getTokenInfo = list.C_GetTokenInfo;
  f.getMechanismList = list.C_GetMechanismList;
  f.getMechanismInfo = list.C_GetMechanismInfo;
  f.openSession = list.C_OpenSession;
  f.closeSession = list.C_CloseSession;
  f.getSessionInfo = list.C_GetSessionInfo;
  f.login = list.C_Login;
  f.getAttributeValue = list.C_GetAttributeValue;
  f.findObjectsInit = list.C_FindObjectsInit;
  f.findObjects = list.C_FindObjects;
  f.findObjectsFinal = list.C_FindObjectsFinal;
  f.signInit = list.C_SignInit;
  f.sign = list.C_Sign;
  return f;
}

template <class F>
F symbolAs(const platform::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<F>(library.symbol(name));
}

}  // namespace

void watchModuleCalls(ModuleCallWatch* watch) noexcept { g_watch.store(watch); }

// The watch is read once and kept, so the destructor notifies the same object that was told of the
// start, even if watchModuleCalls has changed the global in between.
ModuleCall::ModuleCall() noexcept : watch_(g_watch.load(std::memory_order_relaxed)) {
  if (watch_) watch_->callStarted();
}

ModuleCall::~ModuleCall() {
  if (watch_) watch_->callFinished();
}

Result<std::unique_ptr<Module>> Module::load(const std::string& path) {
  // The lambda limits the watched period to the load itself; the notice of its end is given before
  // any error text is built.
  auto library = [&] {
    ModuleCall watched;
    return platform::DynamicLibrary::open(path);
  }();
  if (!library) return fail(wrap("pkcs11: load " + quotedEscaped(path), library.error()));
  auto get_interface = symbolAs<CK_C_GetInterface>(*library, "C_GetInterface");
  auto get_function_list = symbolAs<CK_C_GetFunctionList>(*library, "C_GetFunctionList");
  if (!get_interface && !get_function_list) {
    return fail("pkcs11: load " + quotedEscaped(path) +
                ": module exports neither C_GetInterface nor C_GetFunctionList");
  }
  // The Module owns the library from here, so a later failure return unloads it through the
  // destructor. Nothing has been initialised yet, so C_Finalize is not called on that path.
  std::unique_ptr<Module> module(new Module(path, std::move(*library)));

  // Each failed attempt overwrites this, so the error names the last one: if the interface
  // requests are refused and C_GetFunctionList then answers CKR_DEVICE_ERROR, that is what the
  // caller sees.
  CK_RV refusal = CKR_FUNCTION_NOT_SUPPORTED;
  bool found = false;
  if (get_interface) {
    // Newest first, and the first usable answer ends the search. A module that offers only 3.0
    // refuses twice and is accepted on the third request.
    static constexpr CK_VERSION kVersions[] = {{3, 2}, {3, 1}, {3, 0}};
    for (CK_VERSION wanted : kVersions) {
      // C_GetInterface takes non-const pointers, so each attempt gets its own writable name and a
      // copy of the version rather than the constant table entry.
      CK_UTF8CHAR name[] = "PKCS 11";
      CK_INTERFACE* iface = nullptr;
      CK_RV rv = [&] {
        ModuleCall watched;
        return get_interface(name, &wanted, &iface, 0);
      }();
      if (rv != CKR_OK) {
        refusal = rv;
        continue;
      }
      if (!iface || !iface->pFunctionList) {
        refusal = CKR_FUNCTION_FAILED;
        continue;
      }
      // Every function list begins with its version; a 3.x list starts with the 2.x layout.
      auto* version = static_cast<const CK_VERSION*>(iface->pFunctionList);
      module->interface_version_ = *version;
      // The layout follows the version the module reports, not the one requested, so a 2.x list is
      // never read through the larger 3.0 structure.
      if (version->major >= 3) {
        module->functions_ =
            copyFunctions(*static_cast<const CK_FUNCTION_LIST_3_0*>(iface->pFunctionList));
      } else {
        module->functions_ =
            copyFunctions(*static_cast<const CK_FUNCTION_LIST*>(iface->pFunctionList));
      }
      found = true;
      break;
    }
  }
  // Also reached when C_GetInterface exists but gave nothing usable for the three versions.
  if (!found && get_function_list) {
    CK_FUNCTION_LIST* list = nullptr;
    CK_RV rv = [&] {
      ModuleCall watched;
      return get_function_list(&list);
    }();
    if (rv == CKR_OK && list) {
      module->interface_version_ = list->version;
      module->functions_ = copyFunctions(*list);
      found = true;
    } else {
      // A CKR_OK without a list is turned into a failure code, so the message cannot give CKR_OK
      // as its reason.
      refusal = rv == CKR_OK ? CKR_FUNCTION_FAILED : rv;
    }
  }
  if (!found) {
    return fail(
        wrap("pkcs11: no compatible interface in " + quotedEscaped(path), rvError(refusal)));
  }
  return module;
}

// A destructor cannot report an error, so a caller that needs the outcome of C_Finalize calls
// unload() first; this second call then finds the library closed and does nothing.
Module::~Module() { (void)unload(); }

Result<void> Module::initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = ModuleFunctions::call(functions_.initialize, static_cast<CK_VOID_PTR>(&args));
  if (rv == CKR_CANT_LOCK || rv == CKR_NEED_TO_CREATE_THREADS || rv == CKR_ARGUMENTS_BAD) {
    // Modules that cannot use the system's locks, or that reject the argument structure,
    // accept the legacy null form.
    CK_RV legacy = ModuleFunctions::call(functions_.initialize, static_cast<CK_VOID_PTR>(nullptr));
    if (legacy != CKR_OK && legacy != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      return fail("OS-locking initialization failed: " + rvName(rv) +
                      "; legacy initialization failed: " + rvName(legacy),
                  legacy);
    }
    // From here the legacy answer is judged like a first one. CKR_CANT_LOCK followed by CKR_OK
    // makes the initialisation ours; followed by CKR_CRYPTOKI_ALREADY_INITIALIZED it does not.
    rv = legacy;
  }
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Someone else in this process initialised the module: it is theirs to finalise.
    return {};
  }
  if (rv != CKR_OK) return fail(rvError(rv));
  owns_initialization_ = true;
  return {};
}

Result<void> Module::finalize() {
  if (!owns_initialization_) return {};
  CK_RV rv = ModuleFunctions::call(functions_.finalize, static_cast<CK_VOID_PTR>(nullptr));
  // A failed C_Finalize may leave the module initialised: it stays ours, so that the
  // CKR_CRYPTOKI_ALREADY_INITIALIZED a recovery's C_Initialize then gets does not make us leave
  // it initialised at close.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) return fail(rvError(rv));
  owns_initialization_ = false;
  return {};
}

Result<void> Module::unload() {
  if (!library_.loaded()) return {};
  // C_Finalize needs the code still mapped, so it runs first. Clearing the table makes a later
  // ModuleFunctions::call answer CKR_FUNCTION_NOT_SUPPORTED instead of jumping into unloaded code.
  // A failed finalisation is reported only after the library has been closed.
  auto finalized = finalize();
  functions_ = ModuleFunctions{};
  {
    ModuleCall watched;
    library_.close();
  }
  if (!finalized) return fail(wrap("pkcs11: finalize module", finalized.error()));
  return {};
}

Result<ReadyModule> loadAndInitialize(const std::string& modulePath, const Deadline& deadline) {
  auto path = platform::canonicalPath(modulePath);
  if (!path) {
    return fail(withCode(wrap("pkcs11: canonicalize module path", path.error()),
                         ErrorCode::kModuleUnusable));
  }
  auto module = Module::load(*path);
  if (!module) return fail(withCode(module.error(), ErrorCode::kModuleUnusable));
  // Loading (the choice of interface) and initialising (with its legacy fall-back) are one step
  // each; the deadline is checked between them. From here on the module's destructor finalises
  // (when ours) and unloads on every failure.
  if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
  if (auto init = (*module)->initialize(); !init) {
    return fail(withCode(wrap("pkcs11: initialize module " + quotedEscaped(*path), init.error()),
                         ErrorCode::kModuleUnusable));
  }
  return ReadyModule{std::move(*module), std::move(*path)};
}

}  // namespace varlow

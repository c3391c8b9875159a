// A PKCS#11 module for tests. It forwards every call to a real module (SoftHSM2 unless the
// configuration names another) and, as the configuration asks, hides slots, adds a second token
// slot, answers scripted return values on chosen calls, slows chosen calls down, drops mechanisms
// and logs the calls.
//
// Built twice from this file: with VARLOW_SHIM_INTERFACE it exports C_GetFunctionList and
// C_GetInterface (interface "PKCS 11", versions 3.0 and 2.40); without it, C_GetFunctionList
// only, as a 2.x module would.
//
// Configuration (see shim_config.hpp) comes from the file named by VARLOW_SHIM_CONFIG and is
// read at C_GetFunctionList / C_GetInterface time. It is read once per load of this module; a
// later entry-point call reads it again only if the variable or the file's content changed, and
// then call counts start from zero and the target is finalised first, so each configuration
// starts from a module that no earlier client left initialised (a client that got
// CKR_CRYPTOKI_ALREADY_INITIALIZED never finalises). Keep one client of the target at a time.
//
// The call log never holds a PIN: C_Login and C_LoginUser record the PIN's length only.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shim_config.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/return_values.hpp"

#ifdef _WIN32
#define VARLOW_SHIM_EXPORT extern "C" __attribute__((dllexport))
#else
#define VARLOW_SHIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Declared this early because the function lists below take the addresses of the entry points. The
// definitions at the end repeat neither the export attribute nor the linkage; they take both from
// here.
VARLOW_SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
#if defined(VARLOW_SHIM_INTERFACE)
VARLOW_SHIM_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                        CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);
#endif

namespace varlow::shim {
namespace {

using List = CK_FUNCTION_LIST_3_0;

// The module behind the shim, and the log file, on either system.
#ifdef _WIN32
void* openLibrary(const std::string& path, std::string& why) {
  // One wide character per UTF-8 byte is room enough, plus the terminator. The -1 has the
  // terminator converted and counted, so it is cut off again: "a.dll" gives n = 6 and a length of
  // 5. A failed conversion leaves an empty name.
  std::wstring wide(path.size() + 1, L'\0');
  int n =
      MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (module == nullptr) why = "Windows error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(module);
}
void* librarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
int openLog(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
long writeLogBytes(int fd, const char* p, std::size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(n));
}
void closeLog(int fd) { ::_close(fd); }
#else
void* openLibrary(const std::string& path, std::string& why) {
  // RTLD_LOCAL keeps the target's C_ symbols, which have the same names as this module's own, out
  // of the global scope. RTLD_NOW makes unresolved symbols fail here, with a message, and not at
  // some later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    why = text ? text : "unknown error";
  }
  return handle;
}
void* librarySymbol(void* library, const char* name) { return ::dlsym(library, name); }
void closeLibrary(void* library) { ::dlclose(library); }
int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
long writeLogBytes(int fd, const char* p, std::size_t n) { return ::write(fd, p, n); }
void closeLog(int fd) { ::close(fd); }
#endif

// A slot ID SoftHSM2 does not hand out (its IDs are small or derived from token serials); the
// next free one is taken if it is in use.
constexpr CK_SLOT_ID kDuplicateSlotBase = 0x5ab70000UL;
// The reader of empty_slot, which never holds a card.
constexpr CK_SLOT_ID kEmptySlot = 0x5ab7e000UL;

// The state behind the calls into the module. config_mutex covers configure() alone; calls read
// `config` and `target` without it, so a new configuration must be loaded while no other call is
// running. The other two mutexes guard the log descriptor and the duplicate slot, which calls
// share.
struct State {
  std::mutex config_mutex;
  bool configured = false;
  std::string config_source;  // the variable's value and the file's text, to notice changes
  Config config;

  void* target_handle = nullptr;
  std::string target_path;
  List target{};  // a 2.x target leaves the 3.0 members null

  std::array<std::atomic<unsigned long>, kFunctionCount> calls{};

  std::mutex log_mutex;
  int log_fd = -1;

  std::mutex slot_mutex;
  std::optional<std::pair<CK_SLOT_ID, CK_SLOT_ID>> duplicate;  // made-up ID, real ID

  ~State() {
    // The target stays loaded: at process exit its own destructors may already have run, so
    // it is neither finalised nor closed from here.
    if (log_fd >= 0) closeLog(log_fd);
  }
};

State& state() {
  static State s;
  return s;
}

void complain(const std::string& text) {
  std::fprintf(stderr, "varlow pkcs11 shim: %s\n", text.c_str());
}

void writeLog(std::string line) {
  State& s = state();
  std::lock_guard lock(s.log_mutex);
  if (s.log_fd < 0) return;
  line += '\n';
  // One write per line on an O_APPEND descriptor: lines from several threads never interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A short write continues with the rest, and an interrupted one is tried again. Other errors
    // give up the line silently, so that a failing log never changes what the client is answered.
    long n = writeLogBytes(s.log_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

CK_UTF8CHAR kInterfaceName[] = "PKCS 11";

// Puts a target into the state or leaves it with none: the old one is unloaded and cleared before
// the new one is tried, and the fields are set once a function list is in hand. After a failed
// load, forward() would find null members. The caller has to finalise the old target first, since
// closing can unload its code.
bool loadTarget(State& s, const std::string& path) {
  if (s.target_handle != nullptr && path == s.target_path) return true;
  if (s.target_handle != nullptr) closeLibrary(s.target_handle);
  s.target_handle = nullptr;
  s.target_path.clear();
  s.target = List{};
  std::string why;
  void* handle = openLibrary(path, why);
  if (handle == nullptr) {
    complain("cannot load target " + path + ": " + why);
    return false;
  }
  List list{};
  bool found = false;
  if (auto get_interface =
          reinterpret_cast<CK_C_GetInterface>(librarySymbol(handle, "C_GetInterface"))) {
    CK_VERSION version{3, 0};
    CK_INTERFACE_PTR iface = nullptr;
    if (get_interface(kInterfaceName, &version, &iface, 0) == CKR_OK && iface != nullptr &&
        iface->pFunctionList != nullptr) {
      // 3.1 and 3.2 lists begin with the 3.0 list.
      std::memcpy(&list, iface->pFunctionList, sizeof list);
      found = true;
    }
  }
  if (!found) {
    auto get_function_list =
        reinterpret_cast<CK_C_GetFunctionList>(librarySymbol(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR old = nullptr;
    if (get_function_list == nullptr || get_function_list(&old) != CKR_OK || old == nullptr) {
      complain("target " + path + " gives no function list");
      closeLibrary(handle);
      return false;
    }
#define VARLOW_SHIM_COPY(name) list.name = old->name;
    VARLOW_SHIM_FUNCTIONS_2_40(VARLOW_SHIM_COPY)
#undef VARLOW_SHIM_COPY
    list.version = old->version;
  }
  s.target_handle = handle;
  s.target_path = path;
  s.target = list;
  return true;
}

// Reads the configuration if it is new; CKR_GENERAL_ERROR (and a line on stderr) when it cannot
// be used, so that a test with a broken configuration fails at once.
CK_RV configure() {
  State& s = state();
  std::lock_guard lock(s.config_mutex);
  const char* path = std::getenv("VARLOW_SHIM_CONFIG");
  std::string text;
  // An unset or empty variable is no error and goes on with an empty text. A variable that names
  // an unreadable file is one, so a wrong path cannot pass for default settings.
  if (path != nullptr && *path != '\0') {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      complain(std::string("cannot read configuration ") + path);
      return CKR_GENERAL_ERROR;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  // The path is part of the comparison, so switching to another file counts as new even if the two
  // files hold the same text.
  std::string source = std::string(path ? path : "") + '\n' + text;
  if (s.configured && source == s.config_source) return CKR_OK;

  // Cleared before the next step that can fail and set again at the very end. After a failure the
  // same source is therefore tried again at the next call, not taken for one already loaded.
  s.configured = false;
  auto config = parseConfig(text);
  if (!config) {
    complain(std::string("configuration ") + (path ? path : "") + ": " + config.error().text);
    return CKR_GENERAL_ERROR;
  }
  // The old target is finalised while its code is still loaded, as loadTarget may unload it.
  if (s.target.C_Finalize != nullptr) s.target.C_Finalize(nullptr);
  if (!loadTarget(s, config->target)) return CKR_GENERAL_ERROR;
  // The module now in place may already be initialised, for instance when something else in the
  // process has loaded the same library. The result is ignored, since a module that was not
  // initialised merely says so.
  if (s.target.C_Finalize != nullptr) s.target.C_Finalize(nullptr);

  int fd = -1;
  if (!config->log.empty()) {
    fd = openLog(config->log);
    if (fd < 0) {
      complain("cannot open log " + config->log + ": " + std::strerror(errno));
      return CKR_GENERAL_ERROR;
    }
  }
  {
    // The swap needs the log mutex, or a thread in writeLog could write to a descriptor closed
    // under it. A descriptor of -1 turns logging off.
    std::lock_guard log_lock(s.log_mutex);
    if (s.log_fd >= 0) closeLog(s.log_fd);
    s.log_fd = fd;
  }
  for (auto& count : s.calls) count = 0;
  {
    std::lock_guard slot_lock(s.slot_mutex);
    s.duplicate.reset();
  }
  s.config = std::move(*config);
  s.config_source = std::move(source);
  s.configured = true;
  return CKR_OK;
}

// One call into the module: counts it, applies the scripted answers and writes its log line.
class Call {
 public:
  explicit Call(Fn fn) : fn_(fn) {
    State& s = state();
    // The incremented value is this call's own number, counted from 1, and two threads never get
    // the same one. A rule with first = 2 matches the second call alone; with `onwards` it matches
    // 2, 3, 4 and so on.
    unsigned long n = ++s.calls[static_cast<std::size_t>(fn)];
    for (const FaultRule& rule : s.config.faults) {
      if (rule.fn != fn || !(n == rule.first || (rule.onwards && n > rule.first))) continue;
      // A call can have one answer of each kind, and for each the earliest matching rule in the
      // configuration wins. If both are set, the one given before forwarding decides, since run()
      // then makes no real call.
      std::optional<CK_RV>& answer = rule.after_forwarding ? after_ : before_;
      if (!answer) answer = rule.rv;
    }
    for (const DelayRule& rule : s.config.delays) {
      if (rule.fn == fn && (n == rule.first || (rule.onwards && n > rule.first))) {
        // Delays add up, unlike answers: with 100 ms from call 1 onwards and 50 ms on call 2, the
        // second call waits 150 ms.
        delay_ += rule.delay;
      }
    }
  }

  // `forward()` makes the real call and gives its CK_RV; `describe(real)` gives the log line's
  // details (" key=value" items), `real` being the forwarded call's result, if it was made.
  template <class Forward, class Describe>
  CK_RV run(Forward&& forward, Describe&& describe) {
    // Stays empty when the call is not forwarded. Describers test it before they read an output
    // argument, which in that case may hold nothing the target wrote. An empty optional never
    // equals CKR_OK, so one comparison covers both conditions.
    std::optional<CK_RV> real;
    CK_RV rv;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (before_) {
      rv = *before_;
    } else {
      real = forward();
      // An answer given after forwarding replaces the result but not the effect: with such a rule
      // on C_Login the token may be logged in while the client is told of a failure.
      rv = after_.value_or(*real);
    }
    // The line is put together after the call so that it can show outputs such as a count or a
    // session handle. Its rv is what the client got, not what the target said, and with several
    // threads the lines follow completion, not entry.
    std::string line = functionName(fn_);
    line += describe(real);
    line += " rv=";
    line += rvName(rv);
    writeLog(std::move(line));
    return rv;
  }

  template <class Forward>
  CK_RV run(Forward&& forward) {
    return run(std::forward<Forward>(forward), [](const std::optional<CK_RV>&) { return ""; });
  }

 private:
  Fn fn_;
  std::optional<CK_RV> before_;
  std::optional<CK_RV> after_;
  std::chrono::milliseconds delay_{0};
};

List& target() { return state().target; }

template <auto Member, class... A>
CK_RV forward(A... a) {
  // Looked up at each call, not bound once, as the target can change under a list the client
  // already holds. A null member is a function the target does not have, such as a 3.0 one behind
  // a 2.x module.
  auto function = target().*Member;
  return function != nullptr ? function(a...) : CKR_FUNCTION_NOT_SUPPORTED;
}

// Forwards a function this module has nothing to add to, logging its name and result.
template <Fn Id, auto Member,
          class F = std::remove_reference_t<decltype(std::declval<List&>().*Member)>>
struct Plain;
// The specialisation takes the parameter types from the list member's own pointer type, so `call`
// has exactly the signature that member needs and can be assigned to it without a cast.
template <Fn Id, auto Member, class... A>
struct Plain<Id, Member, CK_RV (*)(A...)> {
  static CK_RV call(A... a) {
    return Call(Id).run([&] { return forward<Member>(a...); });
  }
};

std::string num(unsigned long value) { return std::to_string(value); }

// Translates the made-up ID and passes others through. Log lines use the ID the client gave, so
// calls through the duplicate can be told apart from those through the real slot.
CK_SLOT_ID realSlot(CK_SLOT_ID slot) {
  State& s = state();
  std::lock_guard lock(s.slot_mutex);
  if (s.duplicate && s.duplicate->first == slot) return s.duplicate->second;
  return slot;
}

bool dropped(CK_MECHANISM_TYPE mechanism) {
  const auto& list = state().config.dropped_mechanisms;
  return std::find(list.begin(), list.end(), mechanism) != list.end();
}

// Reads a list with the size query and the fetch; the list may grow in between.
template <class T, class Get>
CK_RV readList(Get get, std::vector<T>& out) {
  // Too small a buffer means the list grew since the size query, so both steps are done again;
  // eight rounds put an end to a list that never settles. A list that shrank is cut to the count
  // the fetch gave.
  for (int attempt = 0; attempt < 8; ++attempt) {
    CK_ULONG n = 0;
    if (CK_RV rv = get(nullptr, &n); rv != CKR_OK) return rv;
    out.assign(n, T{});
    CK_RV rv = get(out.empty() ? nullptr : out.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return rv;
    out.resize(n);
    return CKR_OK;
  }
  return CKR_GENERAL_ERROR;
}

// Answers a list the PKCS#11 way: the count alone for a null buffer, CKR_BUFFER_TOO_SMALL for
// a short one.
template <class T>
CK_RV answerList(const std::vector<T>& items, T* out, CK_ULONG_PTR count) {
  // `count` must not be null; the callers check it. With three items and room for two, nothing is
  // copied, the count becomes 3 and the client can come back with a larger buffer.
  if (out == nullptr) {
    *count = items.size();
    return CKR_OK;
  }
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(items.begin(), items.end(), out);
  *count = items.size();
  return CKR_OK;
}

std::string describeMechanism(const CK_MECHANISM* m) {
  if (m == nullptr) return " mechanism=null";
  std::string d = " mechanism=" + mechanismName(m->mechanism);
  switch (m->mechanism) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_SHA3_224_RSA_PKCS_PSS:
    case CKM_SHA3_256_RSA_PKCS_PSS:
    case CKM_SHA3_384_RSA_PKCS_PSS:
    case CKM_SHA3_512_RSA_PKCS_PSS:
      if (m->pParameter != nullptr && m->ulParameterLen == sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        CK_RSA_PKCS_PSS_PARAMS p;
        std::memcpy(&p, m->pParameter, sizeof p);
        d += " hashAlg=" + mechanismName(p.hashAlg) + " mgf=" + mgfName(p.mgf) +
             " sLen=" + num(p.sLen);
      } else {
        d += " params_len=" + num(m->ulParameterLen);
      }
      break;
    default: break;
  }
  return d;
}

// Class, certificate type and key type by name; other attributes by their value's length.
std::string describeTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  // A null template with a count of 0 is legal in PKCS#11 and matches every object, so it logs
  // nothing; null with a nonzero count is marked.
  if (attributes == nullptr) return count ? " template=null" : "";
  std::string d;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    d += " " + attributeName(a.type) + "=";
    bool named = a.type == CKA_CLASS || a.type == CKA_CERTIFICATE_TYPE || a.type == CKA_KEY_TYPE;
    // A name is looked up only for a value of the right size. Other values, such as an ID or a
    // label, appear as "len:20" and their content stays out of the log.
    if (named && a.pValue != nullptr && a.ulValueLen == sizeof(CK_ULONG)) {
      CK_ULONG v;
      std::memcpy(&v, a.pValue, sizeof v);
      d += a.type == CKA_CLASS              ? objectClassName(v)
           : a.type == CKA_CERTIFICATE_TYPE ? certificateTypeName(v)
                                            : keyTypeName(v);
    } else {
      d += "len:" + num(a.ulValueLen);
    }
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// Functions with more to do than forward
// ---------------------------------------------------------------------------------------------

CK_RV initialize(CK_VOID_PTR args) {
  return Call(Fn::C_Initialize)
      .run([&] { return forward<&List::C_Initialize>(args); },
           [&](const std::optional<CK_RV>&) -> std::string {
             if (args == nullptr) return " args=null";
             const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
             std::string d = " flags=" + hex(a->flags);
             if (a->CreateMutex != nullptr) d += " mutexes=set";
             return d;
           });
}

CK_RV finalize(CK_VOID_PTR reserved) {
  return Call(Fn::C_Finalize).run([&] { return forward<&List::C_Finalize>(reserved); });
}

CK_RV getSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return Call(Fn::C_GetSlotList)
      .run(
          [&]() -> CK_RV {
            State& s = state();
            const Config& c = s.config;
            if (!c.hide_uninitialized_slots && !c.duplicate_token_slot && !c.empty_slot) {
              return forward<&List::C_GetSlotList>(token_present, list, count);
            }
            if (count == nullptr) return CKR_ARGUMENTS_BAD;
            std::vector<CK_SLOT_ID> real;
            // The full list is read even when the client asks for the count alone, because the
            // count has to be that of the filtered list. These inner calls go straight to the
            // target: they are not counted, scripted or logged, so the call numbers in a
            // configuration refer to the client's calls.
            CK_RV rv = readList<CK_SLOT_ID>(
                [&](CK_SLOT_ID* b, CK_ULONG* n) {
                  return forward<&List::C_GetSlotList>(token_present, b, n);
                },
                real);
            if (rv != CKR_OK) return rv;
            // Say the target lists slot 7 with an initialised token and slot 8 with a blank one.
            // With the three settings on and token_present false, `shown` ends as 7, 0x5ab70000
            // and 0x5ab7e000; with token_present true the last is left out.
            std::vector<CK_SLOT_ID> shown;
            std::optional<CK_SLOT_ID> first_token;
            for (CK_SLOT_ID slot : real) {
              CK_TOKEN_INFO info{};
              CK_RV info_rv = forward<&List::C_GetTokenInfo>(slot, &info);
              bool initialised = info_rv == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED);
              // An empty slot (CKR_TOKEN_NOT_PRESENT) is no uninitialised token: it stays.
              if (c.hide_uninitialized_slots && info_rv == CKR_OK && !initialised) continue;
              shown.push_back(slot);
              if (initialised && !first_token) first_token = slot;
            }
            if (c.duplicate_token_slot && first_token) {
              // The search goes through `real`, not `shown`, so a hidden slot's ID is not given
              // out again for the duplicate.
              CK_SLOT_ID made_up = kDuplicateSlotBase;
              while (std::find(real.begin(), real.end(), made_up) != real.end()) ++made_up;
              {
                std::lock_guard lock(s.slot_mutex);
                s.duplicate = std::pair{made_up, *first_token};
              }
              shown.push_back(made_up);
            }
            // A caller that asks for slots with a token must not see a reader that never has one.
            if (c.empty_slot && !token_present) shown.push_back(kEmptySlot);
            return answerList(shown, list, count);
          },
          [&](const std::optional<CK_RV>& real) {
            std::string d = " tokenPresent=" + num(token_present);
            if (real == CKR_OK && count != nullptr) d += " count=" + num(*count);
            return d;
          });
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return Call(Fn::C_GetSlotInfo)
      .run(
          [&]() -> CK_RV {
            if (slot != kEmptySlot || !state().config.empty_slot) {
              return forward<&List::C_GetSlotInfo>(realSlot(slot), info);
            }
            if (info == nullptr) return CKR_ARGUMENTS_BAD;
            *info = {};
            // PKCS#11 text fields are padded with blanks and have no terminator. CKF_TOKEN_PRESENT
            // is absent from the flags below, which is how the reader says it is empty.
            std::fill(std::begin(info->slotDescription), std::end(info->slotDescription), ' ');
            std::fill(std::begin(info->manufacturerID), std::end(info->manufacturerID), ' ');
            info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
            return CKR_OK;
          },
          [&](const std::optional<CK_RV>&) { return " slot=" + num(slot); });
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return Call(Fn::C_GetTokenInfo)
      .run(
          [&]() -> CK_RV {
            if (slot == kEmptySlot && state().config.empty_slot) return CKR_TOKEN_NOT_PRESENT;
            CK_RV rv = forward<&List::C_GetTokenInfo>(realSlot(slot), info);
            // Configured flags can be added but not taken away. getSlotList asks the target
            // directly, so a flag added here has no influence on which slots it hides.
            if (rv == CKR_OK && info != nullptr) info->flags |= state().config.token_flags;
            return rv;
          },
          [&](const std::optional<CK_RV>&) { return " slot=" + num(slot); });
}

CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return Call(Fn::C_GetMechanismList)
      .run(
          [&]() -> CK_RV {
            if (state().config.dropped_mechanisms.empty()) {
              return forward<&List::C_GetMechanismList>(realSlot(slot), list, count);
            }
            if (count == nullptr) return CKR_ARGUMENTS_BAD;
            std::vector<CK_MECHANISM_TYPE> all;
            CK_RV rv = readList<CK_MECHANISM_TYPE>(
                [&](CK_MECHANISM_TYPE* b, CK_ULONG* n) {
                  return forward<&List::C_GetMechanismList>(realSlot(slot), b, n);
                },
                all);
            if (rv != CKR_OK) return rv;
            std::erase_if(all, dropped);
            return answerList(all, list, count);
          },
          [&](const std::optional<CK_RV>& real) {
            std::string d = " slot=" + num(slot);
            if (real == CKR_OK && count != nullptr) d += " count=" + num(*count);
            return d;
          });
}

CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return Call(Fn::C_GetMechanismInfo)
      .run(
          [&]() -> CK_RV {
            if (dropped(type)) return CKR_MECHANISM_INVALID;
            return forward<&List::C_GetMechanismInfo>(realSlot(slot), type, info);
          },
          [&](const std::optional<CK_RV>&) {
            return " slot=" + num(slot) + " mechanism=" + mechanismName(type);
          });
}

CK_RV initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_UTF8CHAR_PTR label) {
  return Call(Fn::C_InitToken)
      .run([&] { return forward<&List::C_InitToken>(realSlot(slot), pin, pin_len, label); },
           [&](const std::optional<CK_RV>&) {
             return " slot=" + num(slot) + " pin_len=" + num(pin_len);
           });
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  return Call(Fn::C_OpenSession)
      .run(
          [&] {
            // The slot is translated here once; the session handle belongs to the real slot, so
            // calls that take a session need no translation.
            return forward<&List::C_OpenSession>(realSlot(slot), flags, application, notify,
                                                 session);
          },
          [&](const std::optional<CK_RV>& real) {
            std::string d = " slot=" + num(slot) + " flags=" + hex(flags);
            if (real == CKR_OK && session != nullptr) d += " session=" + num(*session);
            return d;
          });
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
  return Call(Fn::C_CloseSession)
      .run([&] { return forward<&List::C_CloseSession>(session); },
           [&](const std::optional<CK_RV>&) { return " session=" + num(session); });
}

CK_RV closeAllSessions(CK_SLOT_ID slot) {
  // Through the made-up ID this also closes the sessions opened through the real slot, because for
  // the target they are the same slot.
  return Call(Fn::C_CloseAllSessions)
      .run([&] { return forward<&List::C_CloseAllSessions>(realSlot(slot)); },
           [&](const std::optional<CK_RV>&) { return " slot=" + num(slot); });
}

CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return Call(Fn::C_GetSessionInfo)
      .run([&] { return forward<&List::C_GetSessionInfo>(session, info); },
           [&](const std::optional<CK_RV>& real) {
             std::string d = " session=" + num(session);
             if (real == CKR_OK && info != nullptr) d += " state=" + sessionStateName(info->state);
             return d;
           });
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return Call(Fn::C_Login)
      .run([&] { return forward<&List::C_Login>(session, user, pin, pin_len); },
           [&](const std::optional<CK_RV>&) {
             return " user=" + userTypeName(user) + " pin_len=" + num(pin_len);
           });
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return Call(Fn::C_GetAttributeValue)
      .run(
          [&] {
            const CK_RV rv =
                forward<&List::C_GetAttributeValue>(session, object, attributes, count);
            // Runs whatever the result was, since a call that fails for one attribute can still
            // give valid lengths for others.
            for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
              CK_ATTRIBUTE& a = attributes[i];
              // Size queries alone are changed: an attribute with a buffer keeps its real length,
              // and one the target cannot give stays unavailable. With a rule of 5000 for a
              // 900-byte value, the client is told 5000 at the query and gets 900 at the fetch.
              if (a.pValue != nullptr || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
              for (const LengthRule& rule : state().config.lengths) {
                if (rule.type == a.type) a.ulValueLen = rule.length;
              }
            }
            return rv;
          },
          [&](const std::optional<CK_RV>&) {
            std::string d = " object=" + num(object) + " attrs=";
            for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
              d += (i ? "," : "") + attributeName(attributes[i].type);
            }
            return d;
          });
}

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return Call(Fn::C_FindObjectsInit)
      .run([&] { return forward<&List::C_FindObjectsInit>(session, attributes, count); },
           [&](const std::optional<CK_RV>&) { return describeTemplate(attributes, count); });
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR found) {
  return Call(Fn::C_FindObjects)
      .run([&] { return forward<&List::C_FindObjects>(session, objects, max, found); },
           [&](const std::optional<CK_RV>& real) {
             std::string d = " max=" + num(max);
             if (real == CKR_OK && found != nullptr) d += " found=" + num(*found);
             return d;
           });
}

CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Call(Fn::C_SignInit)
      .run(
          [&]() -> CK_RV {
            // A client may go straight to signing without reading the mechanism list, so the
            // refusal is repeated here, with the same test that filters the list.
            if (mechanism != nullptr && dropped(mechanism->mechanism)) {
              return CKR_MECHANISM_INVALID;
            }
            return forward<&List::C_SignInit>(session, mechanism, key);
          },
          [&](const std::optional<CK_RV>&) { return describeMechanism(mechanism); });
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
  // A size query with a null signature is a C_Sign call like another: it is counted and logged, so
  // a client that asks first and then signs makes calls 1 and 2, and a rule's `first` has to allow
  // for that.
  return Call(Fn::C_Sign)
      .run(
          [&] { return forward<&List::C_Sign>(session, data, data_len, signature, signature_len); },
          [&](const std::optional<CK_RV>&) { return " data_len=" + num(data_len); });
}

CK_RV signUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
  return Call(Fn::C_SignUpdate)
      .run([&] { return forward<&List::C_SignUpdate>(session, part, part_len); },
           [&](const std::optional<CK_RV>&) { return " data_len=" + num(part_len); });
}

template <class L>
constexpr void fill2_40(L& l) {
#define VARLOW_SHIM_PLAIN(name) l.name = &Plain<Fn::name, &List::name>::call;
  VARLOW_SHIM_FUNCTIONS_2_40(VARLOW_SHIM_PLAIN)
  l.C_GetFunctionList = &::C_GetFunctionList;
  // These assignments must come after the macro, which would otherwise overwrite them with plain
  // forwarding. C_GetFunctionList points at this module's own: the target's would hand the client
  // a list that goes past the shim.
  l.C_Initialize = &initialize;
  l.C_Finalize = &finalize;
  l.C_GetSlotList = &getSlotList;
  l.C_GetSlotInfo = &getSlotInfo;
  l.C_GetTokenInfo = &getTokenInfo;
  l.C_GetMechanismList = &getMechanismList;
  l.C_GetMechanismInfo = &getMechanismInfo;
  l.C_InitToken = &initToken;
  l.C_OpenSession = &openSession;
  l.C_CloseSession = &closeSession;
  l.C_CloseAllSessions = &closeAllSessions;
  l.C_GetSessionInfo = &getSessionInfo;
  l.C_Login = &login;
  l.C_GetAttributeValue = &getAttributeValue;
  l.C_FindObjectsInit = &findObjectsInit;
  l.C_FindObjects = &findObjects;
  l.C_SignInit = &signInit;
  l.C_Sign = &sign;
  l.C_SignUpdate = &signUpdate;
}

constexpr CK_FUNCTION_LIST makeList2_40() {
  CK_FUNCTION_LIST l{};
  l.version = {2, 40};
  fill2_40(l);
  return l;
}

// One fixed table for the life of the module. Clients may keep the pointer across a change of
// configuration, as the functions behind it look up the target anew.
CK_FUNCTION_LIST g_list_2_40 = makeList2_40();

#if defined(VARLOW_SHIM_INTERFACE)

CK_RV loginUser(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                CK_UTF8CHAR_PTR username, CK_ULONG username_len) {
  return Call(Fn::C_LoginUser)
      .run(
          [&] {
            return forward<&List::C_LoginUser>(session, user, pin, pin_len, username, username_len);
          },
          [&](const std::optional<CK_RV>&) {
            return " user=" + userTypeName(user) + " pin_len=" + num(pin_len) +
                   " username_len=" + num(username_len);
          });
}

// Declared ahead to break a circle: makeList3_0 needs its address, while its body needs
// g_interfaces, which in turn points at g_list_3_0.
CK_RV getInterfaceList(CK_INTERFACE_PTR list, CK_ULONG_PTR count);

constexpr List makeList3_0() {
  List l{};
  l.version = {3, 0};
  fill2_40(l);
#undef VARLOW_SHIM_PLAIN
#define VARLOW_SHIM_PLAIN(name) l.name = &Plain<Fn::name, &List::name>::call;
  VARLOW_SHIM_FUNCTIONS_3_0(VARLOW_SHIM_PLAIN)
  l.C_GetInterfaceList = &getInterfaceList;
  l.C_GetInterface = &::C_GetInterface;
  l.C_LoginUser = &loginUser;
  return l;
}

List g_list_3_0 = makeList3_0();

// The interfaces offered, the default (3.0) first.
struct Offered {
  CK_VERSION version;
  CK_INTERFACE iface;
};
// The order is part of the behaviour: C_GetInterface returns the first match, so a client that
// names no version gets 3.0.
Offered g_interfaces[] = {
    {{3, 0}, {kInterfaceName, &g_list_3_0, 0}},
    {{2, 40}, {kInterfaceName, &g_list_2_40, 0}},
};

// Answers from the shim's own table and not the target's, so clients see these two interfaces
// whatever the module behind offers.
CK_RV getInterfaceList(CK_INTERFACE_PTR list, CK_ULONG_PTR count) {
  return Call(Fn::C_GetInterfaceList).run([&]() -> CK_RV {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_INTERFACE> all;
    for (const Offered& o : g_interfaces) all.push_back(o.iface);
    return answerList(all, list, count);
  });
}

#endif

#undef VARLOW_SHIM_PLAIN

}  // namespace
}  // namespace varlow::shim

using namespace varlow::shim;

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // Configuration comes before the Call object, since a new one sets the counters to zero and
  // brings the rules this very call is judged by: the first entry-point call after a change is
  // number 1. When configure() fails, the call is neither counted nor logged.
  if (CK_RV rv = configure(); rv != CKR_OK) return rv;
  return Call(Fn::C_GetFunctionList).run([&]() -> CK_RV {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_list_2_40;
    return CKR_OK;
  });
}

#if defined(VARLOW_SHIM_INTERFACE)
CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                     CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags) {
  if (CK_RV rv = configure(); rv != CKR_OK) return rv;
  return Call(Fn::C_GetInterface)
      .run(
          [&]() -> CK_RV {
            if (ppInterface == nullptr) return CKR_ARGUMENTS_BAD;
            if (pInterfaceName != nullptr &&
                std::strcmp(reinterpret_cast<const char*>(pInterfaceName),
                            reinterpret_cast<const char*>(kInterfaceName)) != 0) {
              return CKR_ARGUMENTS_BAD;
            }
            for (Offered& o : g_interfaces) {
              // Versions must match exactly: 3.0 and 2.40 are found, 3.1 is not.
              if (pVersion != nullptr &&
                  (pVersion->major != o.version.major || pVersion->minor != o.version.minor)) {
                continue;
              }
              // Each flag asked for must be offered. Both entries have flags 0, so a nonzero
              // request finds nothing and ends in CKR_ARGUMENTS_BAD.
              if ((o.iface.flags & flags) != flags) continue;
              *ppInterface = &o.iface;
              return CKR_OK;
            }
            return CKR_ARGUMENTS_BAD;
          },
          [&](const std::optional<CK_RV>&) -> std::string {
            std::string d = pVersion == nullptr
                                ? std::string(" version=any")
                                : " version=" + num(pVersion->major) + "." + num(pVersion->minor);
            if (pInterfaceName == nullptr) d += " name=null";
            if (flags != 0) d += " flags=" + hex(flags);
            return d;
          });
}
#endif

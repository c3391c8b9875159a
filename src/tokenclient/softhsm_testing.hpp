#pragma once

// Test support (header only, used by the *_test.cpp files): a SoftHSM2 token in a temporary
// directory of its own, with keys and certificates made for the test run.

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tokenclient/pkcs11.hpp"

namespace varlow::test_support {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// Runs `command` through the shell with its output discarded; true when it exits with 0.
inline bool runQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A SoftHSM2 configuration and token directory under /tmp, removed at the end. Creating it
// points SOFTHSM2_CONF at it (SoftHSM reads the variable in C_Initialize) and initialises one
// token; SoftHSM then shows that token and one more, uninitialised, token-present slot.
class SoftHsmToken {
 public:
  explicit SoftHsmToken(std::string label = "t", std::string pin = "1234")
      : label_(std::move(label)), pin_(std::move(pin)) {
    char pattern[] = "/tmp/varlow-p11-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/tokens");
    std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_
                                            << "/tokens\nobjectstore.backend = file\n"
                                               "log.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    ok_ = runQuietly("softhsm2-util --init-token --free --label '" + label_ + "' --pin " + pin_ +
                     " --so-pin 5678");
  }
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;
  ~SoftHsmToken() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  const std::string& label() const { return label_; }
  const std::string& pin() const { return pin_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Key files (PEM) made with the openssl command; empty on failure.
  std::string rsaKey(const std::string& name, int bits = 2048) const {
    std::string path = file(name + ".pem");
    bool made = runQuietly("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                           std::to_string(bits) + " -out " + path);
    return made ? path : std::string();
  }
  std::string ecKey(const std::string& name) const {
    std::string path = file(name + ".pem");
    bool made = runQuietly("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                           path);
    return made ? path : std::string();
  }
  // A self-signed certificate (DER) for the key in `key_pem`; empty on failure.
  std::string certificate(const std::string& key_pem, const std::string& name) const {
    std::string path = file(name + ".der");
    bool made = runQuietly("openssl req -new -x509 -key " + key_pem + " -subj /CN=" + name +
                           " -days 2 -outform DER -out " + path);
    return made ? path : std::string();
  }

  // Imports with pkcs11-tool; `id_hex` empty leaves CKA_ID unset.
  bool importPrivateKey(const std::string& pem, const std::string& id_hex,
                        const std::string& label) const {
    return runQuietly(tool() + " --write-object " + pem + " --type privkey" + idOption(id_hex) +
                      " --label '" + label + "'");
  }
  bool importCertificate(const std::string& der, const std::string& id_hex,
                         const std::string& label) const {
    return runQuietly(tool() + " --write-object " + der + " --type cert" + idOption(id_hex) +
                      " --label '" + label + "'");
  }

  // Creates a token object with C_CreateObject in a read-write session of this token, for
  // objects the tools refuse to write (a certificate whose value is not one). Call it before any
  // client of the test has initialised the module.
  bool createObject(std::vector<CK_ATTRIBUTE> attributes) const {
    void* library = dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    bool done = false;
    if (get_list && get_list(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK) {
      CK_SLOT_ID slots[8];
      CK_ULONG count = 8;
      if (f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count && !done; ++i) {
          CK_TOKEN_INFO info{};
          if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
          std::string token_label(reinterpret_cast<char*>(info.label), sizeof info.label);
          token_label.erase(token_label.find_last_not_of(' ') + 1);
          if (token_label != label_) continue;
          CK_SESSION_HANDLE session = 0;
          if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &session) != CKR_OK) {
            break;
          }
          std::string pin = pin_;
          CK_OBJECT_HANDLE object = 0;
          done = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                            static_cast<CK_ULONG>(pin.size())) == CKR_OK &&
                 f->C_CreateObject(session, attributes.data(),
                                   static_cast<CK_ULONG>(attributes.size()), &object) == CKR_OK;
          f->C_CloseSession(session);
        }
      }
      f->C_Finalize(nullptr);
    }
    dlclose(library);
    return done;
  }

 private:
  std::string tool() const {
    return std::string("pkcs11-tool --module ") + kSoftHsmModule + " --token-label '" + label_ +
           "' --login --pin " + pin_;
  }
  static std::string idOption(const std::string& id_hex) {
    return id_hex.empty() ? std::string() : " --id " + id_hex;
  }

  std::string label_;
  std::string pin_;
  std::string dir_;
  bool ok_ = false;
};

}  // namespace varlow::test_support

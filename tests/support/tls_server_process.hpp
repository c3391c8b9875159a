#pragma once

// The scripted TLS server (tests/tls-server) run as a child process for one test, with a
// temporary directory for its files and its records:
//
//   varlow::testing::TlsServerProcess server;
//   const std::string cert = server.writeCertificates("server.pem", {leaf.get(), ca.get()});
//   const std::string key = server.writeKey("server.key", leaf_key);
//   ASSERT_TRUE(server.start({"--listen", "127.0.0.60:443", "--cert", cert, "--key", key,
//                             "--verify", "require", "--renegotiate", "1"}))
//       << server.output();
//   ... connect to 127.0.0.60:443 ...
//   ASSERT_TRUE(server.waitForConnection(1));
//   EXPECT_TRUE(server.logged(1, "renegotiation 1: ok"));
//
// The server is stopped and reaped, and the directory removed, when the object ends. Needs
// VARLOW_TLS_SERVER_PATH, which the test CMake sets to the server program.
//
// Under Wine the server is the Linux program, started through Wine's way of running a Linux
// program from a Windows one: there is no process handle, so the server writes its process id
// and its exit status to files, is stopped by /bin/kill, and lives two minutes at most. Its
// files live under /tmp, whose path reads the same on both sides (Wine resolves a path without
// a drive on the current drive, Z:, which is the Linux root).

#include <openssl/pem.h>
#include <openssl/x509.h>
#ifndef _WIN32  // Windows: through support/test_os.hpp
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_os.hpp"

#ifndef VARLOW_TLS_SERVER_PATH
#error "VARLOW_TLS_SERVER_PATH must name the varlow-test-tls-server program"
#endif

namespace varlow::testing {

class TlsServerProcess {
 public:
  // Makes the temporary directory; the server starts with start().
  TlsServerProcess() {
#ifdef _WIN32
    dir_ = test::makeSharedTempDir("varlow-tls-server");
#else
    char pattern[] = "/tmp/varlow-tls-server-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    dir_ = pattern;
#endif
  }
  ~TlsServerProcess() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TlsServerProcess(const TlsServerProcess&) = delete;
  TlsServerProcess& operator=(const TlsServerProcess&) = delete;

  // The temporary directory, for files the server reads; removed with the object.
  const std::filesystem::path& dir() const { return dir_; }
  // Where the server records each connection (--record).
  std::filesystem::path recordDir() const { return dir_ / "record"; }
  // How many connections the server has taken so far (one record log each).
  int connectionsSeen() const {
    int n = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(recordDir(), ignored)) {
      if (entry.path().extension() == ".log") ++n;
    }
    return n;
  }

  // Writes `bytes` to dir()/name and gives the path.
  std::string writeFile(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path.generic_string();
  }
  // The certificates as PEM, in this order (for --cert: leaf first), in dir()/name.
  std::string writeCertificates(const std::string& name, std::initializer_list<X509*> chain) const {
    const std::string path = (dir_ / name).generic_string();
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    for (X509* certificate : chain) PEM_write_X509(f, certificate);
    std::fclose(f);
    return path;
  }
  // The private key as unencrypted PEM in dir()/name.
  std::string writeKey(const std::string& name, EVP_PKEY* key) const {
    const std::string path = (dir_ / name).generic_string();
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return path;
  }

  // Starts the server with `args` and with --ready-file and --record of its own, and waits up
  // to `timeout` until it listens. False when it exited or did not get ready; output() then
  // says why.
  bool start(const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::filesystem::path ready = dir_ / "ready";
    const std::string output = (dir_ / "server.out").generic_string();
    std::vector<std::string> argv = {VARLOW_TLS_SERVER_PATH, "--ready-file", ready.generic_string(),
                                     "--record", recordDir().generic_string()};
#ifdef _WIN32
    if (started_) return false;
    for (std::string option : {"--pid-file", "--exit-file"}) {
      argv.push_back(option);
      argv.push_back((dir_ / option.substr(2)).generic_string());
    }
    // Wine starts a Linux program through a double fork, so the server cannot tie its end to the
    // test process; a test process that dies without stopping it frees the address when this
    // lifetime is over (a test's own --lifetime, later on the line, wins).
    argv.push_back("--lifetime");
    argv.push_back("120");
    argv.insert(argv.end(), args.begin(), args.end());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    started_ = runLinuxProgram(argv, out);
    CloseHandle(out);
    if (!started_) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(ready)) return true;
      if (std::filesystem::exists(dir_ / "exit-file")) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
#else
    if (pid_ > 0) return false;
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // A test process that dies without its destructors must not leave the port taken.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      std::freopen("/dev/null", "r", stdin);
      std::freopen(output.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      execv(pointers[0], pointers.data());
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(ready)) return true;
      if (reapIfExited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
#endif
  }

  // What the server printed: its usage errors and one line per logged fact.
  std::string output() const { return readText(dir_ / "server.out"); }

  // Waits until connection `index` (from 1) is closed and its records are complete.
  bool waitForConnection(int index,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const std::filesystem::path done = recordPath(index, ".done");
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Connection `index`'s records: the log (one fact a line), the request bytes, the first
  // ClientHello handshake message (header included). Empty when not written.
  std::string log(int index) const { return readText(recordPath(index, ".log")); }
  std::string request(int index) const { return readText(recordPath(index, ".request")); }
  std::vector<std::uint8_t> clientHello(int index, int number = 1) const {
    const std::string text = readText(
        recordPath(index, number == 1 ? ".clienthello" : ".clienthello." + std::to_string(number)));
    return {text.begin(), text.end()};
  }
  // Whether connection `index`'s log has exactly this line.
  bool logged(int index, std::string_view line) const {
    std::istringstream in(log(index));
    for (std::string l; std::getline(in, l);) {
      if (l == line) return true;
    }
    return false;
  }

  // Waits up to `timeout` for the server to end by itself (after its --connections); its exit
  // status, or nullopt when it is still running or was killed by a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
#ifdef _WIN32
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (started_ && !exit_status_ && std::chrono::steady_clock::now() < until) {
      const std::string text = readText(dir_ / "exit-file");
      if (!text.empty()) {
        exit_status_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#else
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (reapIfExited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
    return exit_status_;
  }

  // Ends the server (SIGTERM, then SIGKILL after two seconds) and reaps it.
  void stop() {
#ifdef _WIN32
    if (!started_) return;
    started_ = false;
    if (std::filesystem::exists(dir_ / "exit-file")) return;
    const std::string pid = readText(dir_ / "pid-file");
    if (pid.empty()) return;
    const std::string id = pid.substr(0, pid.find('\n'));
    runLinuxProgram({"/bin/kill", "-KILL", id}, nullptr);
    // Gone, or a zombie that no longer holds the port.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      const std::string stat = readText("/proc/" + id + "/stat");
      const std::size_t paren = stat.rfind(") ");
      if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      if (reapIfExited()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
#endif
  }

 private:
  std::filesystem::path recordPath(int index, const std::string& suffix) const {
    return recordDir() / (std::to_string(index) + suffix);
  }

  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

#ifdef _WIN32
  // Starts a Linux program with `argv` and `output` as its standard output and error; Wine
  // answers without a process handle.
  static bool runLinuxProgram(const std::vector<std::string>& argv, HANDLE output) {
    std::string command;
    for (const std::string& a : argv)
      command += (command.empty() ? "" : " ") + test::commandLineArgument(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (output) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = output;
      startup.hStdError = output;
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[0].c_str(), command.data(), nullptr, nullptr, output != nullptr, 0,
                        nullptr, nullptr, &startup, &process)) {
      return false;
    }
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
  }

  std::filesystem::path dir_;
  bool started_ = false;
  std::optional<int> exit_status_;
#else
  bool reapIfExited() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
    pid_ = -1;
    return true;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
#endif
};

}  // namespace varlow::testing

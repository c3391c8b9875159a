#pragma once

// Runs the real bridge binary as a child process with chosen standard input and environment,
// and collects what it printed and how it ended. On Windows through CreateProcessW with pipes.

#ifdef _WIN32
#include <algorithm>
#include <cwctype>

#include "support/test_os.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varlow::testing {

struct BridgeRunOptions {
  std::string input;
  // Set (or, with nullopt, remove) these variables in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool closeStdout = false;
  // Keep standard output a pipe but close its read end before the child writes: the child's
  // write then fails with EPIPE (or SIGPIPE, unless it ignores it).
  bool nobodyReadsStdout = false;
  std::string workingDirectory;
  // Another program of the project and its arguments; empty: the bridge, without arguments.
  std::string program;
  std::vector<std::string> args;
  // Where the child's standard error goes, read back into `err`; empty: nowhere (Windows) or
  // where ours goes (POSIX).
  std::string stderrPath;
  // Standard error a pipe that is full before the child starts and that nobody reads until the
  // child has ended (instead of stderrPath): every write to it would wait for good.
  bool stderrFullPipe = false;
};

struct BridgeRunResult {
  std::string out;
  int exitStatus = -1;  // -1 unless the child exited normally
  int termSignal = 0;
  std::size_t inputBytesAccepted = 0;  // how much of the input the pipe took before the end
  std::string err;                     // with BridgeRunOptions::stderrPath
};

// The whole of a file, empty when it cannot be read.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32

// This process's environment with `changes` made, as the block CreateProcessW takes: sorted,
// names compared without case as Windows does.
inline std::wstring environmentBlock(
    const std::map<std::string, std::optional<std::string>>& changes) {
  auto upper = [](std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
  };
  std::map<std::wstring, std::wstring> entries;  // upper-case name -> "Name=Value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\\..." entries start with '='
      if (eq == std::wstring::npos) continue;
      entries[upper(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wname = test::wideOf(name);
    if (value) {
      entries[upper(wname)] = wname + L"=" + test::wideOf(*value);
    } else {
      entries.erase(upper(wname));
    }
  }
  std::wstring out;
  for (const auto& [key, entry] : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

inline BridgeRunResult runBridgeProcess(const BridgeRunOptions& options) {
  // A child inherits every inheritable handle that exists when it is created, so two bridges
  // started at once from two threads would each hold the other's input open. One start at a
  // time, from the first pipe to the closing of the child's ends.
  static std::mutex starting;
  std::unique_lock start_lock(starting);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return {};
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return {};
  // The child inherits its own ends only.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = options.closeStdout ? nullptr : out_write;
  HANDLE err_file = nullptr;
  if (!options.stderrPath.empty()) {
    err_file = CreateFileW(test::wideOf(options.stderrPath).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err_file == INVALID_HANDLE_VALUE) err_file = nullptr;
  }
  startup.hStdError = err_file;
  HANDLE err_read = nullptr, err_write = nullptr;
  if (options.stderrFullPipe && CreatePipe(&err_read, &err_write, &inherit, 4096)) {
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    startup.hStdError = err_write;
  }
  // Keeps the pipe full until its read end closes after the child: a synchronous write to an
  // anonymous pipe cannot be tried without waiting, so a thread of ours waits instead.
  std::thread filler([err_write] {
    if (!err_write) return;
    const std::string block(1 << 16, 'f');
    DWORD n = 0;
    while (WriteFile(err_write, block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) {
    }
  });
  const std::string path = options.program.empty() ? VARLOW_BRIDGE_BINARY : options.program;
  std::string line = test::commandLineArgument(path);
  for (const std::string& arg : options.args) line += " " + test::commandLineArgument(arg);
  std::wstring program = test::wideOf(path);
  std::wstring command = test::wideOf(line);
  std::wstring environment = environmentBlock(options.env);
  std::wstring directory = test::wideOf(options.workingDirectory);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
      environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup, &process);
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err_file) CloseHandle(err_file);
  if (err_write) SetHandleInformation(err_write, HANDLE_FLAG_INHERIT, 0);
  start_lock.unlock();
  const auto end_filler = [&] {
    if (err_read) CloseHandle(err_read);
    filler.join();
    if (err_write) CloseHandle(err_write);
  };
  if (!started) {
    end_filler();
    CloseHandle(in_write);
    CloseHandle(out_read);
    return {};
  }
  CloseHandle(process.hThread);
  if (options.nobodyReadsStdout) CloseHandle(out_read);

  BridgeRunResult result;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < options.input.size()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(options.input.size() - done, 1u << 20));
      DWORD n = 0;
      if (!WriteFile(in_write, options.input.data() + done, chunk, &n, nullptr)) break;
      done += n;
    }
    result.inputBytesAccepted = done;
    CloseHandle(in_write);
  });

  char buffer[65536];
  for (; !options.nobodyReadsStdout;) {
    DWORD n = 0;
    if (!ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    result.out.append(buffer, n);
  }
  if (!options.nobodyReadsStdout) CloseHandle(out_read);

  WaitForSingleObject(process.hProcess, INFINITE);
  writer.join();
  end_filler();
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) result.exitStatus = static_cast<int>(code);
  CloseHandle(process.hProcess);
  if (!options.stderrPath.empty()) result.err = readWholeFile(options.stderrPath);
  return result;
}

#else

inline BridgeRunResult runBridgeProcess(const BridgeRunOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec, so a bridge started at the same time from another thread never holds this
  // one's input open (it would never see the end of its input); dup2 gives the child its own
  // ends without the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // Our end of the input pipe must not raise SIGPIPE when the child stops reading early.
  signal(SIGPIPE, SIG_IGN);
  int err_pipe[2] = {-1, -1};
  if (options.stderrFullPipe) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    // Filled without waiting, then made blocking again as the child will find it.
    fcntl(err_pipe[1], F_SETFL, fcntl(err_pipe[1], F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (write(err_pipe[1], block.data(), block.size()) > 0 || errno == EINTR) {
    }
    char byte = 'f';
    while (write(err_pipe[1], &byte, 1) == 1) {
    }
    fcntl(err_pipe[1], F_SETFL, fcntl(err_pipe[1], F_GETFL) & ~O_NONBLOCK);
  }

  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec; the bridge must cope with the default.
    signal(SIGPIPE, SIG_DFL);
    dup2(in_pipe[0], 0);
    if (options.closeStdout) {
      close(1);
    } else {
      dup2(out_pipe[1], 1);
    }
    if (options.stderrFullPipe) {
      dup2(err_pipe[1], 2);
    } else if (!options.stderrPath.empty()) {
      const int err = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0) _exit(126);
      dup2(err, 2);
      close(err);
    }
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd > 2) close(fd);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
      _exit(126);
    const std::string program = options.program.empty() ? VARLOW_BRIDGE_BINARY : options.program;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (options.nobodyReadsStdout) close(out_pipe[0]);

  BridgeRunResult result;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < options.input.size()) {
      ssize_t n = write(in_pipe[1], options.input.data() + done, options.input.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // the child closed its end
      }
      done += static_cast<std::size_t>(n);
    }
    result.inputBytesAccepted = done;
    close(in_pipe[1]);
  });

  char buffer[65536];
  for (; !options.nobodyReadsStdout;) {
    ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!options.nobodyReadsStdout) close(out_pipe[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  writer.join();
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  if (!options.stderrPath.empty() && !options.stderrFullPipe) {
    result.err = readWholeFile(options.stderrPath);
  }
  return result;
}

#endif

}  // namespace varlow::testing

#pragma once

// Runs the real bridge binary as a child process with chosen standard input and environment,
// and collects what it printed and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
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
};

struct BridgeRunResult {
  std::string out;
  int exitStatus = -1;  // -1 unless the child exited normally
  int termSignal = 0;
  std::size_t inputBytesAccepted = 0;  // how much of the input the pipe took before the end
};

inline BridgeRunResult runBridgeProcess(const BridgeRunOptions& options) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return {};
  // Our end of the input pipe must not raise SIGPIPE when the child stops reading early.
  signal(SIGPIPE, SIG_IGN);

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
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      if (fd > 2) close(fd);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    const std::string program = options.program.empty() ? VARLOW_BRIDGE_BINARY : options.program;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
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
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace varlow::testing

#pragma once

// A server program (openssl s_server, gnutls-serv, nginx, ...) run as a child process for one
// test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/deadline.hpp"
#include "platform/socket.hpp"

namespace varlow::testing {

struct ServerProcessOptions {
  // Standard input and output become pipes: the test writes what the program reads (send) and
  // reads what it prints (waitForOutput). Otherwise both are /dev/null.
  bool pipes = false;
  // Where standard error goes, for failure messages (log()); /dev/null when empty.
  std::string logFile;
};

// A server program run for one test; stopped and reaped when the object ends.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, std::string host, std::string port,
                ServerProcessOptions options = {})
      : host_(std::move(host)), port_(std::move(port)), log_file_(options.logFile) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return;
    // Our end of the program's input must not raise SIGPIPE when the program has gone.
    if (options.pipes) signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      if (options.pipes) {
        dup2(in[0], 0);
        dup2(out[1], 1);
      } else {
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
      }
      std::freopen(log_file_.empty() ? "/dev/null" : log_file_.c_str(), "w", stderr);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (options.pipes) {
      ::close(in[0]);
      ::close(out[1]);
      to_child_ = in[1];
      from_child_ = out[0];
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the server accepts connections.
  bool ready() const {
    for (int i = 0; i < 100; ++i) {
      if (platform::Socket::connect(host_, port_, Deadline::after(std::chrono::seconds(1))))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // With pipes: writes `text` to the program's standard input.
  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(to_child_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // With pipes: reads the program's standard output until `done` holds for all of it read so far
  // (output()), for at most `limit`; false when it did not.
  bool waitForOutput(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(output_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

  // What the program wrote to standard error so far, when it goes to a file.
  std::string log() const {
    std::ifstream in(log_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string host_;
  std::string port_;
  std::string log_file_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string output_;
};

}  // namespace varlow::testing

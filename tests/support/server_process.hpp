#pragma once

// A server program (openssl s_server, gnutls-serv, ...) run as a child process for one test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.hpp"
#include "platform/socket.hpp"

namespace varlow::testing {

// A server program run for one test; stopped and reaped when the object ends.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, std::string host, std::string port)
      : host_(std::move(host)), port_(std::move(port)) {
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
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

 private:
  pid_t pid_ = -1;
  std::string host_;
  std::string port_;
};

}  // namespace varlow::testing

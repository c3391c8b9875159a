#include "platform/process.hpp"

#include <unistd.h>

#include <cstdio>

namespace varlow::platform {

void endProcessNow() noexcept {
  std::fflush(stdout);
  // _exit, not exit: exit would run static destructors and atexit handlers, among them the
  // module's own, which may wait for the very call that never returns.
  _exit(0);
}

}  // namespace varlow::platform

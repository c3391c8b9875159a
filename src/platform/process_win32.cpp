#include "platform/process.hpp"

#include <windows.h>

#include <cstdio>

namespace varlow::platform {

void endProcessNow() noexcept {
  std::fflush(stdout);
  // TerminateProcess, not ExitProcess (nor _exit, which calls it): ExitProcess sends
  // DLL_PROCESS_DETACH to every library, the vendor's PKCS#11 module among them, whose detach
  // may wait for the call that never returns. No FlushFileBuffers on standard output either: on
  // a pipe it waits until the reader has read everything, and a caller that reads only after the
  // process ended would then wait for ever. WriteFile has already handed the line to the system.
  TerminateProcess(GetCurrentProcess(), 0);
  // Termination of the calling process does not return; should it, never go back to the caller.
  for (;;) Sleep(INFINITE);
}

}  // namespace varlow::platform

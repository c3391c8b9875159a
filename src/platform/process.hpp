#pragma once

namespace varlow::platform {

// Ends this process at once with exit status 0: no destructors, no atexit handlers, no library
// unload or detach routines, no waiting for other threads. What was handed to writeStdout is
// already with the system (it keeps no buffer of its own; C stdio is flushed here in case
// anything used it), so it reaches the reader. For the run's watchdog only: a token call that
// never returns must not keep the process, and with it the card, held; ending the process is
// what closes the module's handles to the reader. Memory that held secrets goes back to the
// system with the process.
[[noreturn]] void endProcessNow() noexcept;

}  // namespace varlow::platform

#pragma once

namespace varlow {

// Runs the one Operation read from standard input through every stage and prints the Response
// line. Never throws; the process exits 0 after it whatever the outcome.
void runBridge() noexcept;

}  // namespace varlow

/*
 * Chooses the trace sink for a setting, none when it is empty, and turns each event into a line
 * that LineSink::write passes to the chosen sink's append.
 */
#include "platform/trace_file.hpp"

#include "platform/stdio.hpp"

namespace varlow::platform {
namespace {

class StderrSink : public LineSink {
 protected:
  void append(std::string_view line) noexcept override { (void)writeStderr(line); }
};

}  // namespace

void LineSink::write(std::chrono::nanoseconds since, std::string_view name,
                     std::string_view text) noexcept {
  // An exception leaving this noexcept method, such as a failed allocation, would terminate the
  // process.
  try {
    append(trace::line(since, name, text));
  } catch (...) {
  }
}

std::unique_ptr<trace::Sink> openTraceSink(const std::string& where) {
  if (where == "-") return std::make_unique<StderrSink>();
  if (where.empty()) return nullptr;
  return openTraceFile(where);
}

}  // namespace varlow::platform

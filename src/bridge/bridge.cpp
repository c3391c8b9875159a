#include "bridge/bridge.hpp"

#include <chrono>
#include <memory>

#include "base/deadline.hpp"
#include "bridge/module_path.hpp"
#include "bridge/pin.hpp"
#include "bridge/read_operation.hpp"
#include "bridge/run.hpp"
#include "platform/environment.hpp"
#include "platform/stdio.hpp"

namespace varlow {
namespace {

// Writes straight to standard output; after the first failed write the rest is dropped.
class StdoutSink : public ByteSink {
 public:
  void write(std::string_view bytes) override {
    if (!failed_) failed_ = !platform::writeStdout(bytes);
  }

 private:
  bool failed_ = false;
};

// Time the run may take beyond the request's own limit: opening the token, the searches and the
// proof, the preflight.
constexpr std::chrono::seconds kRunDeadlineSlack{35};

void runStages(Response& response, CleanupStack& cleanup) {
  auto checked = readOperation();
  if (!checked) {
    response = std::move(checked.error());
    return;
  }
  Operation op = std::move(*checked);

  const Deadline run_deadline =
      Deadline::after(std::chrono::seconds(op.TimeoutSeconds) + kRunDeadlineSlack);

  const std::string module_path = modulePath();
  if (!platform::pathExists(module_path)) {
    response = failureResponse(stage::kModule, message::kModuleMissing);
    return;
  }

  auto pin = std::make_shared<PinVault>(op.PIN);
  cleanup.push([pin] { pin->wipePIN(); });

  (void)run_deadline;
}

}  // namespace

void runBridge() noexcept {
  StdoutSink out;
  executeRun(runStages, out);
}

}  // namespace varlow

#include "bridge/run.hpp"

namespace varlow {

bool CleanupStack::unwind() noexcept {
  bool clean = true;
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      clean = false;
    }
  }
  return clean;
}

std::string safeErr(const std::optional<Error>& error) {
  if (!error) return {};
  if (error->text.size() <= kMaxErrorBytes) return error->text;
  return error->text.substr(0, kMaxErrorBytes);
}

void emitResponse(const Response& response, ByteSink& out) noexcept {
  try {
    encodeResponse(response, out);
    out.write("\n");
  } catch (...) {
    // Nothing else can be reported: the line is the only channel.
  }
}

void executeRun(const std::function<void(Response&, CleanupStack&)>& stages,
                ByteSink& out) noexcept {
  Response response = initializingResponse();
  bool fault = false;
  {
    CleanupStack cleanup;
    try {
      stages(response, cleanup);
    } catch (...) {
      fault = true;
    }
    if (!cleanup.unwind()) fault = true;
  }
  // A run that ends without an outcome is a fault of ours, never an answer for the caller.
  if (fault || response.Stage == stage::kInitializing) {
    response = failureResponse(stage::kInternal, message::kInternal);
  }
  emitResponse(response, out);
}

}  // namespace varlow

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

Response errorResponse(std::string_view stage, const Error& error) {
  Response response = failureResponse(stage, safeErr(error));
  const bool request_stage = stage == stage::kTlsPreflight || stage == stage::kTlsProbe ||
                             stage == stage::kFiscalUncertain;
  // Every failure point sets its code; these only keep a Response from going out without one.
  const ErrorCode code = error.code != ErrorCode::kNone ? error.code
                         : request_stage                ? ErrorCode::kTlsFailed
                                                        : ErrorCode::kTokenError;
  response.Code = codeName(code);
  if (stage == stage::kFiscalUncertain) {
    // Unknown counts as some of it: the caller then asks the destination before sending again.
    response.RequestSent = requestSentName(error.sent.value_or(RequestSent::kPartial));
  }
  return response;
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

/*
 * Builds the Responses a run starts from or ends with; members not set here keep their defaults
 * and stay out of the printed line.
 */
#include "bridge/records.hpp"

namespace varlow {

Response failureResponse(std::string_view stage, std::string_view error) {
  Response r;
  r.Stage = stage;
  r.Error = error;
  return r;
}

Response initializingResponse() {
  Response r;
  // executeRun looks for this stage at the end: a run that never replaced it is reported as an
  // internal failure.
  r.Stage = stage::kInitializing;
  return r;
}

Response successResponse() {
  Response r;
  r.OK = true;
  return r;
}

}  // namespace varlow

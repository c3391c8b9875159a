#include "bridge/module_path.hpp"

#include "platform/environment.hpp"
#include "platform/path.hpp"

namespace varlow {

std::string modulePath() {
  if (auto configured = platform::getEnvironment("VARLOW_A3_PKCS11_LIB");
      configured && !configured->empty()) {
    return *configured;
  }
  std::string windir = platform::getEnvironment("WINDIR").value_or("");
  return joinPath({windir, "System32", "aetpkss1.dll"}, platform::pathSeparator());
}

std::string joinPath(const std::vector<std::string_view>& elements, char separator) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += e;
  }
  if (joined.empty()) return joined;
  // Every repeated separator collapses, a leading pair included: a WINDIR of the form
  // \\server\share is not taken as a UNC volume here (the canonical path's cleaning does that).
  return separator == '\\' ? platform::cleanWindowsPath(joined, platform::UncPrefix::kSeparators)
                           : platform::cleanPath(joined, separator);
}

}  // namespace varlow

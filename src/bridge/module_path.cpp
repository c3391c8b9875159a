#include "bridge/module_path.hpp"

#include "platform/environment.hpp"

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

  // A drive prefix such as "C:" stays in front of everything on Windows-style paths.
  std::string prefix;
  std::string_view rest = joined;
  if (separator == '\\' && rest.size() >= 2 && rest[1] == ':') {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  const bool rooted = !rest.empty() && (rest[0] == separator || rest[0] == '/');

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separator == '\\' ? "\\/" : "/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }

  std::string cleaned = prefix;
  if (rooted) cleaned += separator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) cleaned += separator;
    cleaned += parts[i];
  }
  if (cleaned.empty() || cleaned == prefix) cleaned += '.';
  return cleaned;
}

}  // namespace varlow

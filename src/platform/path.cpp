#include <vector>

#include "platform/path.hpp"

namespace varlow {

std::string cleanPath(std::string_view path, char separator) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == separator;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find(separator, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return ".";
  std::string out(rooted ? 1 : 0, separator);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(separator);
    out.append(parts[k].data(), parts[k].size());
  }
  return out;
}

}  // namespace varlow

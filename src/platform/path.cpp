/*
 * Cleans paths purely as text, without asking the file system. cleanPath splits at the separator,
 * keeps the surviving elements on a stack and joins them; cleanWindowsPath sets the volume aside
 * and passes it the rest.
 */
#include "platform/path.hpp"

#include <vector>

namespace varlow::platform {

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
      // A ".." cancels a named element but not an earlier "..": "a/../../b" pops "a", keeps the
      // second ".." and gives "../b".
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

std::string cleanWindowsPath(std::string_view path, UncPrefix unc) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '/') c = '\\';
  }
  std::string_view volume;
  std::string_view rest = slashed;
  if (rest.size() >= 2 && rest[1] == ':') {
    volume = rest.substr(0, 2);
    rest.remove_prefix(2);
  } else if (unc == UncPrefix::kVolume && rest.starts_with("\\\\")) {
    const std::size_t server_end = rest.find('\\', 2);
    // With no separator after the server or share, the whole text is the volume and the rest
    // becomes a lone root, so "\\server" gives "\\server\".
    const std::size_t share_end = server_end == std::string_view::npos
                                      ? std::string_view::npos
                                      : rest.find('\\', server_end + 1);
    volume = rest.substr(0, share_end);
    rest = share_end == std::string_view::npos ? std::string_view("\\") : rest.substr(share_end);
  }
  return std::string(volume) + cleanPath(rest, '\\');
}

}  // namespace varlow::platform

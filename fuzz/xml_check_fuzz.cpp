// Feeds arbitrary bytes to the XML check. Besides not crashing, it holds the check to two
// properties that follow from reading no further than the first element's end tag: an accepted
// body stays accepted whatever is appended, and a refusal names an offset inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/xml_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = varlow::checkXmlWellFormed(body);
  if (varlow::xmlWellFormed(body) != result.has_value()) std::abort();
  if (result) {
    const std::string extended = std::string(body) + "</unbalanced><!-- \x01 &nbsp; ]]>";
    if (!varlow::xmlWellFormed(extended)) std::abort();
  } else {
    const std::string& text = result.error().text;
    constexpr std::string_view kPrefix = "XML not well formed at byte ";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) std::abort();
    if (std::strtoull(text.c_str() + kPrefix.size(), nullptr, 10) > size) std::abort();
  }
  return 0;
}

#include "platform/idna_system.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/wide_text.hpp"

// IdnToAscii applies IDNA's rules but not the UTS #46 mapping that libidn2 and browsers apply
// first, so full-width letters or an ideographic full stop would be refused or kept where the
// other build maps them. The mapping is approximated here the way UTS #46 builds it: NFKC, then
// lower case, then the full stops to '.', so that both builds give a name the same ASCII form.
// NormalizeString and IdnToAscii come from Normaliz.dll (kernel32 from Windows 8 on).

namespace varlow::platform {
namespace {

std::unexpected<Error> noAsciiForm(DWORD code) {
  return fail("the host name has no ASCII form: " + systemMessage(code));
}

// The first call only estimates the size; the second may still ask for more room, and says how
// much as the negative of its result.
Result<std::wstring> normalizeKc(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  int size = NormalizeString(NormalizationKC, text.data(), length, nullptr, 0);
  for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int n = NormalizeString(NormalizationKC, text.data(), length, out.data(), size);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    size = (std::max)(-n, size * 2);  // parenthesised against the max macro of <windows.h>
  }
  return noAsciiForm(GetLastError());
}

Result<std::wstring> lowerCase(const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                 nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return noAsciiForm(GetLastError());
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                              out.data(), size, nullptr, nullptr, 0);
  if (n <= 0) return noAsciiForm(GetLastError());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<std::string> unicodeHostToAscii(std::string_view host) {
  auto wide = widen(host);
  if (!wide) return fail(wrap("the host name has no ASCII form", wide.error()));
  auto normalized = normalizeKc(*wide);
  if (!normalized) return fail(normalized.error());
  auto lower = lowerCase(*normalized);
  if (!lower) return fail(lower.error());
  // NFKC has turned U+FF0E into '.' and U+FF61 into U+3002; all three are label separators.
  for (wchar_t& c : *lower) {
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = L'.';
  }

  const int length = static_cast<int>(lower->size());
  const int size = IdnToAscii(0, lower->data(), length, nullptr, 0);
  if (size <= 0) return noAsciiForm(GetLastError());
  std::wstring ascii(static_cast<std::size_t>(size), L'\0');
  const int n = IdnToAscii(0, lower->data(), length, ascii.data(), size);
  if (n <= 0) return noAsciiForm(GetLastError());
  ascii.resize(static_cast<std::size_t>(n));
  return narrow(ascii);
}

}  // namespace varlow::platform

#pragma once
// Small helpers shared by the worker's Windows backends (included only by *_windows.cpp).

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarno::worker {

// A failed system call that returned an HRESULT: the step's text, " / " and the
// result as eight lower-case hexadecimal digits.
inline std::string hresultText(std::string_view step, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  std::string text(step);
  text += " / ";
  text += code;
  return text;
}

inline std::unexpected<error> hresultError(std::string_view step, HRESULT hr) {
  return std::unexpected<error>(error(hresultText(step, hr)));
}

// UTF-16 text (up to its first NUL or the given length) as UTF-8.
inline std::string utf8FromWide(const wchar_t* text, size_t maxChars) {
  size_t n = 0;
  while (n < maxChars && text[n] != L'\0') n++;
  if (n == 0) return {};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
}

template <size_t N>
std::string utf8FromWide(const wchar_t (&text)[N]) {
  return utf8FromWide(text, N);
}

}  // namespace tarno::worker

#pragma once
// UTF-8 validity as RFC 3629 defines it: shortest forms only, no surrogates, nothing
// above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace tarno {

bool validUTF8(std::string_view s);

// Unicode white space (the White_Space property).
bool unicodeSpace(char32_t cp);
// Length in code points of valid UTF-8 text.
size_t utf8Length(std::string_view s);
// Valid UTF-8 text without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace tarno

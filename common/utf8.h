#pragma once
// UTF-8 validity as RFC 3629 defines it: shortest forms only, no surrogates, nothing
// above U+10FFFF.

#include <string_view>

namespace tarno {

bool validUTF8(std::string_view s);

}  // namespace tarno

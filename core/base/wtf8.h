// Lossless conversion between UTF-16 units (which may hold unpaired surrogates) and WTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace kv {

void wtf8_push_utf16(std::string& out, std::u16string_view units);
void wtf8_to_utf16(std::string_view bytes, std::u16string& out);
// Display text of UTF-16 from outside (file contents, disk structures): U+FFFD for an unpaired surrogate.
void utf16_push_lossy(std::string& out, std::u16string_view units);

}  // namespace kv

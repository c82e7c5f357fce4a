#pragma once

#include <cstddef>
#include <string>

// Duktape keeps text as CESU-8: a character beyond the BMP is two encoded surrogates. Wide text here holds whole
// code points, so pairs are joined on the way out and split on the way in; lone surrogates pass through both ways.
namespace platform::duktape {

std::string WideToCesu8(const wchar_t* text, std::size_t length);
std::wstring Cesu8ToWide(const char* bytes, std::size_t length);

}  // namespace platform::duktape

#pragma once

#include <cstdint>
#include <string>

namespace CoreTech_mini {

// Writes one value into an INI file, keeping the rest of the file: replaces the key's line in its section,
// or adds the line at the section's end, or adds the section at the file's end. Names match case-insensitively.
bool WriteIniValue(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value);
// Bytes as two uppercase hexadecimal digits each, then two digits of their sum modulo 256.
std::wstring FormatIniStruct(const std::uint8_t* data, std::size_t length);

}  // namespace CoreTech_mini

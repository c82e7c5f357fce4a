#pragma once
// Bytes as the text of a resource file, decoded the way the resource model decodes one: UTF-16LE after FF FE,
// else UTF-8 with or without EF BB BF.

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace InstallCore::fuzzing {

inline std::wstring ResourceText(const std::uint8_t* data, std::size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) return platform::Utf16LeBytesToWide(data + 2, size - 2);
    std::size_t skip = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) skip = 3;
    return InstallCore::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + skip, size - skip));
}

}  // namespace InstallCore::fuzzing

#pragma once

#include <string>

namespace XMLUpdater::v3 {

// Reads one value of an INI file, plain or scrambled, through the core library's reader.
class CSubInfoDatReader {
public:
    // True and `value` set when the file loads and holds `key` in `section` (both exact, case-sensitive).
    // With `scrambled` only values that were stored scrambled count.
    static bool ReadString(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                           std::wstring& value, bool scrambled);
};

}  // namespace XMLUpdater::v3

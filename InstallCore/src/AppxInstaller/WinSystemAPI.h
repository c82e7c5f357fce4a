#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace InstallCore {

// The first entry of a folder that a file-name pattern matches.
struct FindData {
    std::wstring fileName;
};

// System calls of the install engine's commands that tests replace.
class WinSystemAPI {
public:
    virtual ~WinSystemAPI() = default;
    // Whether the path names an entry; an error other than "not found" raises std::filesystem::filesystem_error.
    virtual bool PathExists(const std::wstring& path);
    // The first entry, in name order, of the pattern's folder whose name matches the pattern's last part ('*' and
    // '?', letter case ignored). False with the Win32 error in `error` (2 when nothing matches, 3 when the folder
    // is missing).
    virtual bool FindFirstFileW(const std::wstring& pattern, FindData& found, std::uint32_t& error);
};

}  // namespace InstallCore

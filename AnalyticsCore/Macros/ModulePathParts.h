#pragma once

#include <cstdint>
#include <string>

namespace AnalyticsCore {

// The running program's path split into drive, folder, file name and extension, computed once per process.
// There are no drive letters here, so the drive is always empty and the folder carries the whole path up to and
// including its last separator.
class ModulePathParts {
public:
    static constexpr std::uint32_t kDrive = 1;
    static constexpr std::uint32_t kFolder = 2;
    static constexpr std::uint32_t kFileName = 4;
    static constexpr std::uint32_t kExtension = 8;

    // The longest program path taken, and the longest part: a longer one leaves every part empty.
    static constexpr std::size_t kMaximumPath = 259;
    static constexpr std::size_t kMaximumPart = 256;

    // Splits `path` by the rules above (exposed for tests).
    static ModulePathParts Split(const std::wstring& path);
    // The parts of the running program.
    static const ModulePathParts& Current();

    // The parts whose bit is set in `mask`, in the order drive, folder, file name, extension.
    std::wstring Join(std::uint32_t mask) const;

private:
    std::wstring drive_;
    std::wstring folder_;
    std::wstring fileName_;
    std::wstring extension_;
};

}  // namespace AnalyticsCore

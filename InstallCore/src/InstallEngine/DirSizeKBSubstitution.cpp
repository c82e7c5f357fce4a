/*
 * Answers a script's question for a folder's size with a whole number of KiB as text. A path that
 * is no folder and a walk that throws share one sentinel, so both end in the same log line and
 * marker text.
 */
#include "InstallCore/src/InstallEngine/DirSizeKBSubstitution.h"

#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "InstallCore/src/Utility/FileSystem/DirectorySize.h"
#include "Integration/core_log.h"

#include <cmath>
#include <cstdint>
#include <exception>

namespace InstallCore {

std::wstring DirSizeKBSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    std::uint64_t size = kNotADirectorySize;
    try {
        size = GetDirectorySize(ScriptPath::Wide(ScriptPath::Absolute(arguments)));
    } catch (const std::exception&) {
        // A tree that changes or fails while it is walked has no size to report.
        size = kNotADirectorySize;
    }
    if (size == kNotADirectorySize) {
        CORE_LOG(4, L"Failed to determine directory size: %ls", arguments.c_str());
        return L"!UNKNOWN";
    }
    // Rounding up keeps small folders from showing as 0: 1 byte gives 1, 1024 bytes give 1 and
    // 1025 give 2. Only a size of 0 gives 0.
    const double kilobytes = std::ceil(static_cast<double>(size) / 1024.0);
    return std::to_wstring(static_cast<std::uint64_t>(kilobytes));
}

}  // namespace InstallCore

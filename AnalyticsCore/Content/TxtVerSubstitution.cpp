/*
 * Reads the first bytes of a text file and cuts out the version that follows a fixed key.
 * Substitute opens the file, loads at most kHeadSize bytes and hands them to VersionFromHead,
 * which parses them in memory. A failure at either stage is logged and becomes the unknown value,
 * so the caller gets text rather than an exception.
 */
#include "AnalyticsCore/Content/TxtVerSubstitution.h"

#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "core_tech/error_report.h"
#include "platform/filesystem/FileSystem.h"

#include <algorithm>
#include <cstring>

namespace Orlix::Analytics {
namespace {

constexpr char kVersionKey[] = "$FileVersion=";
// sizeof counts the terminating zero, so one is taken off, which leaves 13 characters.
constexpr std::size_t kVersionKeyLength = sizeof(kVersionKey) - 1;

}  // namespace

std::wstring CTxtVerSubstitution::VersionFromHead(const std::string& bytes) {
    // find gives npos when there is no zero byte, and min then keeps the full length.
    const std::string head = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    const std::size_t key = head.size() < kVersionKeyLength ? std::string::npos : head.find(kVersionKey);
    if (key == std::string::npos) {
        CORE_LOG(4, L"failed to find file version key");
        return XMLUpdater::v3::kUnknownValue;
    }
    const std::string value = head.substr(key + kVersionKeyLength);
    // Only a space ends the version: "$FileVersion=1.2 x" gives 1.2. A value that runs to the end
    // of the head without a space is refused, as it may be cut off.
    const std::size_t blank = value.find(' ');
    if (value.empty() || blank == std::string::npos) {
        CORE_LOG(4, L"failed to find the end of the file version");
        return XMLUpdater::v3::kUnknownValue;
    }
    // Each byte becomes one character, without any code-page conversion.
    std::wstring version;
    for (std::size_t i = 0; i < blank; ++i) version += static_cast<wchar_t>(static_cast<unsigned char>(value[i]));
    return version;
}

std::wstring CTxtVerSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    try {
        int error = 0;
        const platform::UniqueFd file =
            platform::OpenFileForReading(XMLUpdater::v3::ToFileSystemPath(arguments), error);
        if (!file.IsValid()) {
            CORE_LOG(2, L"failed to open file: %ls with error code %d", arguments.c_str(),
                     static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
            return XMLUpdater::v3::kUnknownValue;
        }
        std::uint64_t size = 0;
        std::string head;
        if (platform::GetFileSize(file.Get(), size, error)) {
            // The buffer gets its final size before the read fills it: 1023 bytes for a 5000-byte
            // file, 40 for a 40-byte file.
            head.assign(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadSize)), '\0');
        }
        // An empty file leaves nothing to read, so the parser gets the empty head and reports the
        // missing key.
        if (head.empty() && error == 0) return VersionFromHead(head);
        if (error != 0 || !platform::ReadFileAt(file.Get(), 0, head.data(), head.size(), error)) {
            CORE_LOG(4, L"failed to read the file: %d", static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
            return XMLUpdater::v3::kUnknownValue;
        }
        return VersionFromHead(head);
    } catch (...) {
        CORE_LOG(4, L"Could not read the version of the file %ls: %ls", arguments.c_str(),
                 core_tech::v1::describe_current_exception().c_str());
        return XMLUpdater::v3::kUnknownValue;
    }
}

}  // namespace Orlix::Analytics

#include "AnalyticsCore/Content/HashSubstitution.h"

#include "AnalyticsCore/Content/FileHashSource.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "core_tech/crypto.h"
#include "core_tech/error_report.h"
#include "platform/filesystem/FileSystem.h"

namespace Orlix::Analytics {
namespace {

constexpr std::uint32_t kMd5 = 3;

}  // namespace

std::wstring CHashSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    try {
        const std::size_t at = arguments.find(L'@');
        if (arguments.empty() || at == std::wstring::npos) {
            CORE_LOG(4, L"Delimiter character not found");
            return XMLUpdater::v3::kUnknownValue;
        }
        const std::wstring algorithm = arguments.substr(0, at);
        const std::wstring path = arguments.substr(at + 1);
        if (algorithm != L"MD5") {
            CORE_LOG(4, L"hash algorithm not supported");
            return XMLUpdater::v3::kUnknownValue;
        }
        int error = 0;
        const platform::UniqueFd file = platform::OpenFileForReading(XMLUpdater::v3::ToFileSystemPath(path), error);
        if (!file.IsValid()) {
            CORE_LOG(2, L"failed to open file: %ls with error code %d", path.c_str(),
                     static_cast<int>(XMLUpdater::v3::Win32ErrorFromErrno(error)));
            return XMLUpdater::v3::kUnknownValue;
        }
        FileHashSource source(file.Get());
        std::byte digest[16] = {};
        const core_tech::v1::crypto::hash_output output{digest, sizeof digest};
        std::error_code hashError;
        core_tech::v1::crypto::hash_file(source, &kMd5, &output, &hashError);
        if (hashError) return XMLUpdater::v3::kUnknownValue;
        return core_tech::v1::to_hex_128(digest);
    } catch (...) {
        CORE_LOG(4, L"Could not hash the file %ls: %ls", arguments.c_str(),
                 core_tech::v1::describe_current_exception().c_str());
        return XMLUpdater::v3::kUnknownValue;
    }
}

}  // namespace Orlix::Analytics

#include "crypto_catalog.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/LastError.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/native/NativeFile.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CatalogStore.h"
#include "platform/trust/SignedFileReader.h"
#include "platform/volume/VolumeCompression.h"

namespace core_tech::v1::crypto::detail {
namespace {

constexpr std::uint32_t kErrorNotFound = 1168;
// The catalog stays readable by others while we read it; nobody may write it meanwhile.
constexpr std::uint32_t kCatalogSharing = platform::FILE_SHARE_READ | platform::FILE_SHARE_DELETE;

using Store = platform::trust::CatalogStore;

outcome<catalog_file> open_catalog(const Store::Lookup& lookup) {
    if (lookup.status == Store::LookupStatus::NotFound) return make_win32_error(kErrorNotFound);
    if (lookup.status == Store::LookupStatus::Failed) {
        return make_win32_error(platform::Win32ErrorFromErrno(lookup.error));
    }

    catalog_file found;
    found.path = platform::Utf8ToWide(lookup.catalog.string());
    platform::SetLastError(0);
    platform::UniqueFd handle(platform::CreateFileW(found.path.c_str(), platform::GENERIC_READ, kCatalogSharing,
                                                    nullptr, platform::OPEN_EXISTING,
                                                    platform::FILE_FLAG_BACKUP_SEMANTICS, -1));
    if (handle.Get() < 0) return make_error_from_last_error();
    std::uint64_t size = 0;
    int error = 0;
    if (!platform::GetFileSize(handle.Get(), size, error)) {
        return make_win32_error(platform::Win32ErrorFromErrno(error));
    }
    found.bytes.resize(static_cast<std::size_t>(size));
    if (size != 0 &&
        !platform::ReadFileFromStart(handle.Get(), reinterpret_cast<char*>(found.bytes.data()), found.bytes.size(),
                                     error)) {
        return make_win32_error(platform::Win32ErrorFromErrno(error));
    }
    return found;
}

}  // namespace

outcome<catalog_file> find_catalog_file(platform::trust::SignedFileReader& file) noexcept {
    try {
        return open_catalog(Store::OfMachine().FindCatalogOf(file));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1::crypto::detail

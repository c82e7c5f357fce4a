#include "crypto_catalog.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CatalogStore.h"
#include "platform/trust/SignedFileReader.h"

#include <utility>

namespace core_tech::v1::crypto::detail {
namespace {

constexpr std::uint32_t kErrorNotFound = 1168;

using Store = platform::trust::CatalogStore;

outcome<catalog_file> open_catalog(Store::Lookup lookup) {
    if (lookup.status == Store::LookupStatus::NotFound) return make_win32_error(kErrorNotFound);
    if (lookup.status == Store::LookupStatus::Failed) {
        return make_win32_error(platform::Win32ErrorFromErrno(lookup.error));
    }

    // The bytes the store judged the listing on: the signature is checked on the same bytes, never on a second read.
    catalog_file found;
    found.path = platform::Utf8ToWide(lookup.catalog.string());
    found.bytes = std::move(lookup.bytes);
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

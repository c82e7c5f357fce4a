#pragma once
// The catalog that lists a file, for the signature reader.

#include "core_tech/outcome.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::trust {
class SignedFileReader;
}

namespace core_tech::v1::crypto::detail {

struct catalog_file {
    std::wstring path;
    std::vector<std::uint8_t> bytes;
};

// The first catalog of the machine's store that lists the file a reader reads (hashed in chunks, never held
// whole), opened and read. ERROR_NOT_FOUND (win32) when no catalog lists it; other failures in the win32 category.
outcome<catalog_file> find_catalog_file(platform::trust::SignedFileReader& file) noexcept;

}  // namespace core_tech::v1::crypto::detail

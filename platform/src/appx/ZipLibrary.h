#pragma once

#include <zip.h>

namespace platform::appx {

// The libzip functions the package reader calls, bound by name in the library loaded when the first package is
// opened: a run that opens none does not load libzip at start-up.
struct ZipLibrary {
    decltype(&::zip_fdopen) fdopen = nullptr;
    decltype(&::zip_discard) discard = nullptr;
    decltype(&::zip_get_num_entries) getNumEntries = nullptr;
    decltype(&::zip_stat_init) statInit = nullptr;
    decltype(&::zip_stat_index) statIndex = nullptr;
    decltype(&::zip_file_get_external_attributes) fileGetExternalAttributes = nullptr;
    decltype(&::zip_fopen_index) fopenIndex = nullptr;
    decltype(&::zip_fread) fread = nullptr;
    decltype(&::zip_fclose) fclose = nullptr;
};

// libzip loaded and bound on the first call (once per process, thread-safe); null when it cannot be, the reason
// written once to the debug output.
const ZipLibrary* LoadedZip() noexcept;

}  // namespace platform::appx

#pragma once

#include "core_tech/outcome.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct mscab_decompressor;
struct mspack_system;

// Reads a cabinet file completely into memory: every file comes back as a name and its bytes; nothing is written
// to disk. The decoder is libmspack; errors keep the FDIERROR numbering in the "cabinet" category.
namespace core_tech::v1 {

// The largest file the reader takes from a cabinet, in bytes.
inline constexpr std::uint32_t cabinet_max_file_size = 0x7FFFFFFF;

// FDIERROR numbers of the "cabinet" category that the reader produces.
enum class cabinet_error : int {
    cabinet_not_found = 1,
    not_a_cabinet = 2,
    unknown_cabinet_version = 3,
    corrupt_cabinet = 4,
    alloc_fail = 5,
    mdi_fail = 7,
    target_file = 8,
    user_abort = 11,
};

// The process-wide decoder table, built once on first use and only read afterwards. A null module means the
// decoder is unavailable.
struct cabinet_api {
    const void* module = nullptr;
    mscab_decompressor* (*create)(mspack_system* system) = nullptr;
    void (*destroy)(mscab_decompressor* decompressor) = nullptr;
};

// One extracted file. The data have the size the cabinet announced for the file.
struct cabinet_entry {
    std::wstring name;
    std::vector<std::uint8_t> data;
};

// Never fails and never throws; an unavailable decoder shows as a null module.
const cabinet_api& get_cabinet_api() noexcept;

// Every file of the cabinet in archive order (two files of one name give two entries). Name bytes above 0x7F
// come back as blanks. Never throws: an unavailable decoder is generic "function not supported"; cabinet
// failures are FDIERROR codes in the "cabinet" category (1 for a missing file, 11 for a cabinet of a set).
outcome<std::vector<cabinet_entry>> extract_cabinet(const cabinet_api& api, std::wstring_view path) noexcept;

}  // namespace core_tech::v1

#pragma once

#include "core_tech/outcome.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct mscab_decompressor;
struct mspack_system;

// Reads a cabinet: every file comes back as a name and its bytes, either all together in memory or handed one by
// one to a writer as they decode; nothing is written to disk. The decoder is libmspack; errors keep the FDIERROR
// numbering in the "cabinet" category.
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
    bad_compression_type = 6,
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

// Receives the files of a cabinet one at a time, in archive order, while they decode.
class cabinet_writer {
public:
    virtual ~cabinet_writer() = default;
    // A new file: its name (bytes above 0x7F as blanks) and its announced size. False refuses the file, which ends
    // the extraction with FDIERROR 11.
    virtual bool begin_file(const std::wstring& name, std::uint32_t size) = 0;
    // The file's next bytes (never more than announced in all). False ends the extraction with FDIERROR 8.
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
    // Every byte of the file has been written.
    virtual bool end_file() = 0;
};

// Never fails and never throws; an unavailable decoder shows as a null module.
const cabinet_api& get_cabinet_api() noexcept;

// Every file of the cabinet in archive order (two files of one name give two entries). Name bytes above 0x7F
// come back as blanks. Never throws: an unavailable decoder is generic "function not supported"; cabinet
// failures are FDIERROR codes in the "cabinet" category (1 for a missing file, 11 for a cabinet of a set).
outcome<std::vector<cabinet_entry>> extract_cabinet(const cabinet_api& api, std::wstring_view path) noexcept;

// The same, each file handed to `writer` as it decodes: neither the cabinet nor its files are held whole (the
// file is read in pieces). Errors as above; an exception of the writer ends the extraction with its error.
outcome<void> extract_cabinet(const cabinet_api& api, std::wstring_view path, cabinet_writer& writer) noexcept;
// The same from a cabinet already in memory.
outcome<void> extract_cabinet(const cabinet_api& api, std::span<const std::uint8_t> cabinet,
                              cabinet_writer& writer) noexcept;

}  // namespace core_tech::v1

#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "core_tech/outcome.h"

// The volume's compression controls for open files, as the compression setters and the WoF repair use them.
// Failures are Win32 errors. The default volume is the machine's: the compression attribute where the file
// system keeps it; no WoF backing anywhere (ERROR_INVALID_FUNCTION, as a volume without WoF answers); no raw
// cluster access. Tests put an emulated volume in its place to drive the WoF logic.
namespace core_tech::v1 {

// The answer of the WoF backing query: {bytes returned, provider, algorithm}.
struct wof_backing_answer {
    std::uint32_t bytes = 0;
    std::uint32_t provider = 0;
    std::uint32_t algorithm = 0;
};

inline constexpr std::uint32_t wof_provider_file = 2;
inline constexpr std::uint32_t wof_answer_bytes = 20;
inline constexpr std::uint32_t io_reparse_tag_wof = 0x80000017;
inline constexpr std::uint32_t error_object_not_externally_backed = 342;
inline constexpr std::uint32_t error_external_backing_provider_unknown = 343;
inline constexpr std::uint32_t error_not_a_reparse_point = 4390;
inline constexpr std::uint32_t error_wof_file_resource_table_corrupt = 4448;
inline constexpr std::uint32_t error_invalid_function = 1;

class compression_volume {
public:
    virtual ~compression_volume() = default;
    // Whether FILE_ATTRIBUTE_COMPRESSED is set.
    virtual outcome<bool> query_compressed(int handle) noexcept = 0;
    // 1 compresses, 0 decompresses.
    virtual std::error_code set_compression(int handle, std::uint16_t format) noexcept = 0;
    virtual outcome<wof_backing_answer> get_external_backing(int handle) noexcept = 0;
    virtual std::error_code set_external_backing(int handle, std::uint32_t algorithm) noexcept = 0;
    virtual std::error_code delete_external_backing(int handle) noexcept = 0;
    virtual std::error_code delete_reparse_point(int handle, std::uint32_t tag) noexcept = 0;
    // Reads the first byte, or the last one.
    virtual std::error_code probe_read(int handle, bool last_byte) noexcept = 0;
    // Deletes a named data stream (":WofCompressedData") of the file.
    virtual std::error_code delete_stream(std::wstring_view path, std::wstring_view stream) noexcept = 0;
    // Rebuilds the file's main data stream from the volume's clusters into `output`; the bytes written.
    virtual outcome<std::uint64_t> raw_volume_recover(std::wstring_view path, std::wstring_view output) noexcept = 0;
};

compression_volume& current_compression_volume() noexcept;

namespace testing {
// Puts a volume in place of the machine's (null: the machine's again); returns the previous one.
compression_volume* exchange_compression_volume(compression_volume* volume) noexcept;
}  // namespace testing

}  // namespace core_tech::v1

#pragma once

#include "core_tech/cabinet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The one adapter between libmspack and the cabinet's users: the cabinet comes from a byte span or from an open
// file (read with pread, never whole), and each file's bytes go, as they decode, to a sink of the caller's. Failures
// are FDIERROR numbers (cabinet_error); nothing here writes to disk.
namespace core_tech::v1 {

// Where the cabinet's bytes are read from. Both are borrowed: they must outlive the decoder.
class cabinet_source {
public:
    static cabinet_source from_memory(std::span<const std::uint8_t> bytes) noexcept;
    // `size` is the file's size when the decoder starts; reads never go past it.
    static cabinet_source from_file(int fd, std::uint64_t size) noexcept;

    std::uint64_t size() const noexcept { return size_; }
    bool is_memory() const noexcept { return fd_ < 0; }
    // Copies up to `count` bytes from `offset`; the count copied (0 at or past the end), -1 with `error` set.
    long read_at(std::uint64_t offset, void* buffer, std::size_t count, int& error) const noexcept;

private:
    const std::uint8_t* bytes_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Receives one file's bytes in order as they decode. False stops the decoding (the file fails with target_file).
class cabinet_sink {
public:
    virtual ~cabinet_sink() = default;
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

// One file of the cabinet as the cabinet stores it.
struct cabinet_file {
    const char* stored_name = "";  // the name's bytes up to their NUL, as stored
    std::uint32_t size = 0;        // the announced size
    int attributes = 0;            // the cabinet's attribute bits (read-only 0x01, executable 0x40, UTF-8 name 0x80)
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
};

// One data block of a cabinet's only MSZIP folder, where a decoder of the caller's own can take it.
struct cabinet_block {
    std::uint64_t data = 0;      // where its bytes (past the "CK" mark) start in the cabinet
    std::uint32_t packed = 0;    // the bytes from `data` on
    std::uint32_t size = 0;      // the bytes it announces decoded
    std::uint64_t output = 0;    // where its decoded bytes start in the folder
    std::uint32_t checksum = 0;  // as stored (0: none)
    std::uint64_t header = 0;    // where its header starts in the cabinet
};

inline constexpr int cabinet_attribute_read_only = 0x01;
inline constexpr int cabinet_attribute_executable = 0x40;
inline constexpr int cabinet_attribute_utf8_name = 0x80;
inline constexpr int cabinet_attribute_utc_time = 0x100;

// One open cabinet. A cabinet of a set (continued from or into another) is refused with user_abort; a cabinet
// whose folders claim more data blocks than its file could hold is refused as corrupt before anything is
// allocated for them. One thread uses a decoder at a time.
class cabinet_decoder {
public:
    cabinet_decoder();
    cabinet_decoder(const cabinet_decoder&) = delete;
    cabinet_decoder& operator=(const cabinet_decoder&) = delete;
    ~cabinet_decoder();

    // What open returns when libmspack could not make a decoder (or the table has no entries).
    static constexpr int not_created = -1;

    // 0, the FDIERROR number of the failure, or not_created.
    int open(const cabinet_api& api, const cabinet_source& source) noexcept;
    // The files in archive order (valid after a successful open).
    const std::vector<cabinet_file>& files() const noexcept { return files_; }
    // The cabinet's place in its set (0: the first or the only one).
    std::uint16_t set_index() const noexcept { return set_index_; }
    // Decodes file `index` into `sink`: 0 or the FDIERROR number. Files of one folder decoded in archive order are
    // unpacked in one pass.
    int extract(std::size_t index, cabinet_sink& sink) noexcept;
    // The data blocks of a cabinet read from memory whose one folder is MSZIP, each file's offset in that folder's
    // decoded bytes and their total; false for any other cabinet, or when the blocks or files are laid out in any
    // way but one after another (extract takes those). Valid after a successful open.
    bool mszip_blocks(std::vector<cabinet_block>& blocks, std::vector<std::uint64_t>& file_offsets,
                      std::uint64_t& total) const noexcept;

    struct run;

private:
    std::unique_ptr<run> run_;
    std::vector<cabinet_file> files_;
    std::uint16_t set_index_ = 0;
};

// Inflates one MSZIP block alone, with an empty window, so that blocks can be decoded on several threads. One thread
// uses an inflater at a time.
class mszip_block_inflater {
public:
    mszip_block_inflater();
    mszip_block_inflater(const mszip_block_inflater&) = delete;
    mszip_block_inflater& operator=(const mszip_block_inflater&) = delete;
    ~mszip_block_inflater();

    // True when the block's checksum holds and it inflates alone to exactly its announced size into `out` (room
    // for block.size bytes). False when it is damaged, or refers back into the block before it (MSZIP allows it):
    // the caller then decodes the folder with cabinet_decoder::extract, which names the failure, if any.
    bool inflate(std::span<const std::uint8_t> cabinet, const cabinet_block& block, std::uint8_t* out) noexcept;

private:
    struct stream;
    std::unique_ptr<stream> stream_;
};

// Whether the bytes open as a single cabinet (signature, headers and file records readable).
bool is_cabinet(const cabinet_api& api, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace core_tech::v1

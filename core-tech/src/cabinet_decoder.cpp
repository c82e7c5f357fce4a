#include "core_tech/cabinet_decoder.h"

#include "platform/filesystem/FileSystem.h"

#include <libdeflate.h>
#include <mspack.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace core_tech::v1 {
namespace {

// The fixed cabinet header.
constexpr std::size_t header_size = 36;
constexpr std::size_t version_major_offset = 25;
constexpr std::size_t files_offset = 28;
constexpr std::size_t flags_offset = 30;
constexpr std::uint16_t flag_previous_cabinet = 0x0001;
constexpr std::uint16_t flag_next_cabinet = 0x0002;
constexpr std::uint16_t flag_reserve_present = 0x0004;
constexpr std::size_t folders_count_offset = 26;
// With reserved space: its header size (16 bits), then the folder and data block reserve sizes (8 bits each).
constexpr std::size_t reserve_sizes_size = 4;
constexpr std::size_t folder_entry_size = 8;
// An MSZIP block holds at most this much decoded, and every block but a folder's last holds exactly this much.
constexpr std::uint32_t mszip_frame_size = 32768;
constexpr std::size_t mszip_mark_size = 2;
// The most packed bytes a block may hold: libmspack refuses a larger one, so it is never split off either.
constexpr std::uint32_t most_packed_block = mszip_frame_size + 6144;
constexpr int mszip_comp_type = 1;
// Every data block has an 8-byte header.
constexpr std::uint64_t data_block_header_size = 8;
// The decoder's input buffer: few, large reads per data block.
constexpr int decoder_input_buffer = 64 * 1024;
// A file source is read in windows of this size, so the decoder's many small header reads cost few system calls.
constexpr std::size_t file_window_size = 64 * 1024;
// The compression types a cabinet may name (none, MSZIP, Quantum, LZX).
constexpr int highest_compression_type = 3;

int error_of(cabinet_error error) { return static_cast<int>(error); }

int fdi_error_of(int mspack_error, bool extracting) {
    switch (mspack_error) {
    case MSPACK_ERR_OK: return 0;
    // While extracting, the output could not be made (as a notification that refused the file).
    case MSPACK_ERR_OPEN: return error_of(extracting ? cabinet_error::user_abort : cabinet_error::cabinet_not_found);
    case MSPACK_ERR_SIGNATURE: return error_of(cabinet_error::not_a_cabinet);
    case MSPACK_ERR_NOMEMORY: return error_of(cabinet_error::alloc_fail);
    case MSPACK_ERR_WRITE: return error_of(cabinet_error::target_file);
    case MSPACK_ERR_DECRUNCH: return error_of(cabinet_error::mdi_fail);
    default: return error_of(cabinet_error::corrupt_cabinet);
    }
}

}  // namespace

cabinet_source cabinet_source::from_memory(std::span<const std::uint8_t> bytes) noexcept {
    cabinet_source source;
    source.bytes_ = bytes.data();
    source.size_ = bytes.size();
    return source;
}

cabinet_source cabinet_source::from_file(int fd, std::uint64_t size) noexcept {
    cabinet_source source;
    source.fd_ = fd;
    source.size_ = size;
    return source;
}

long cabinet_source::read_at(std::uint64_t offset, void* buffer, std::size_t count, int& error) const noexcept {
    if (offset >= size_) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    if (bytes_ != nullptr) {
        std::memcpy(buffer, bytes_ + offset, count);
        return static_cast<long>(count);
    }
    if (count != 0 && !platform::ReadFileAt(fd_, offset, static_cast<char*>(buffer), count, error)) return -1;
    return static_cast<long>(count);
}

// A handle libmspack holds: a cursor over the cabinet (with a read window for a file source) or one file's sink.
struct cabinet_handle {
    cabinet_decoder::run* owner = nullptr;
    bool in_use = false;
    bool output = false;
    std::uint64_t position = 0;
    cabinet_sink* sink = nullptr;
    std::vector<std::uint8_t> window;
    std::uint64_t window_offset = 0;
    std::size_t window_size = 0;
};

struct cabinet_decoder::run {
    mspack_system table{};  // first member: libmspack hands this address back to the callbacks
    cabinet_source source;
    const cabinet_api* api = nullptr;
    mscab_decompressor* decompressor = nullptr;
    mscabd_cabinet* cabinet = nullptr;
    std::vector<const mscabd_file*> stored_files;
    cabinet_sink* pending_sink = nullptr;
    std::vector<std::unique_ptr<cabinet_handle>> handles;  // closed ones are reused

    ~run() {
        if (cabinet != nullptr) decompressor->close(decompressor, cabinet);
        if (decompressor != nullptr) api->destroy(decompressor);
    }

    static run* of(mspack_system* self) { return reinterpret_cast<run*>(self); }
    static cabinet_handle* handle_of(mspack_file* file) { return reinterpret_cast<cabinet_handle*>(file); }

    static mspack_file* open(mspack_system* self, const char*, int mode) {
        run* owner = of(self);
        // Names are not used: the decoder opens the one cabinet, or the output of the file being extracted.
        const bool output = mode == MSPACK_SYS_OPEN_WRITE;
        if (!output && mode != MSPACK_SYS_OPEN_READ) return nullptr;
        if (output && owner->pending_sink == nullptr) return nullptr;
        try {
            cabinet_handle* handle = nullptr;
            for (auto& candidate : owner->handles) {
                if (!candidate->in_use) handle = candidate.get();
            }
            if (handle == nullptr) handle = owner->handles.emplace_back(std::make_unique<cabinet_handle>()).get();
            handle->owner = owner;
            handle->in_use = true;
            handle->output = output;
            handle->position = 0;
            handle->window_size = 0;
            handle->sink = output ? owner->pending_sink : nullptr;
            return reinterpret_cast<mspack_file*>(handle);
        } catch (...) {
            // A C callback: no exception may cross it; a null handle is the decoder's open failure, returned as such.
            return nullptr;
        }
    }

    static void close(mspack_file* file) {
        if (file == nullptr) return;
        cabinet_handle* handle = handle_of(file);
        handle->in_use = false;
        handle->sink = nullptr;
    }

    int read_input(cabinet_handle& handle, void* buffer, int bytes) {
        if (handle.output || bytes < 0) return -1;
        if (bytes == 0) return 0;
        const auto wanted = static_cast<std::size_t>(bytes);
        int error = 0;
        // Small reads from a file go through a window; large ones (and memory) straight to the caller's buffer.
        if (!source.is_memory() && wanted < file_window_size) {
            const bool inside = handle.position >= handle.window_offset &&
                                handle.position + wanted <= handle.window_offset + handle.window_size;
            if (!inside) {
                if (handle.window.size() != file_window_size) handle.window.resize(file_window_size);
                const long got = source.read_at(handle.position, handle.window.data(), file_window_size, error);
                if (got < 0) return -1;
                handle.window_offset = handle.position;
                handle.window_size = static_cast<std::size_t>(got);
            }
            const std::size_t offset = static_cast<std::size_t>(handle.position - handle.window_offset);
            const std::size_t count = std::min(wanted, handle.window_size - offset);
            std::memcpy(buffer, handle.window.data() + offset, count);
            handle.position += count;
            return static_cast<int>(count);
        }
        const long got = source.read_at(handle.position, buffer, wanted, error);
        if (got < 0) return -1;
        handle.position += static_cast<std::uint64_t>(got);
        return static_cast<int>(got);
    }
};

namespace {

int read_callback(mspack_file* file, void* buffer, int bytes) {
    if (file == nullptr) return -1;
    cabinet_handle* handle = cabinet_decoder::run::handle_of(file);
    return handle->owner->read_input(*handle, buffer, bytes);
}

int write_callback(mspack_file* file, void* buffer, int bytes) {
    if (file == nullptr || bytes < 0) return -1;
    cabinet_handle* handle = cabinet_decoder::run::handle_of(file);
    if (!handle->output || handle->sink == nullptr) return -1;
    if (!handle->sink->write(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(bytes))) return -1;
    handle->position += static_cast<std::uint64_t>(bytes);
    return bytes;
}

int seek_callback(mspack_file* file, off_t offset, int mode) {
    if (file == nullptr) return -1;
    cabinet_handle* handle = cabinet_decoder::run::handle_of(file);
    if (handle->output) return -1;
    const auto size = static_cast<std::int64_t>(handle->owner->source.size());
    std::int64_t base = 0;
    switch (mode) {
    case MSPACK_SYS_SEEK_START: base = 0; break;
    case MSPACK_SYS_SEEK_CUR: base = static_cast<std::int64_t>(handle->position); break;
    case MSPACK_SYS_SEEK_END: base = size; break;
    default: return -1;
    }
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0 || target > size) return -1;
    handle->position = static_cast<std::uint64_t>(target);
    return 0;
}

off_t tell_callback(mspack_file* file) {
    return file == nullptr ? -1 : static_cast<off_t>(cabinet_decoder::run::handle_of(file)->position);
}

// libmspack's diagnostics are not needed: its error codes say what failed.
void message_callback(mspack_file*, const char*, ...) {}

void* alloc_callback(mspack_system*, std::size_t bytes) { return ::operator new(bytes, std::nothrow); }

void free_callback(void* block) { ::operator delete(block); }

void copy_callback(void* source, void* destination, std::size_t bytes) { std::memmove(destination, source, bytes); }

std::uint16_t read_u16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The header checks libmspack does not make the way FDI does: 0, or the FDIERROR number. `empty`: no files (a
// success libmspack would refuse).
int check_header(const cabinet_source& source, bool& empty) {
    std::uint8_t header[header_size];
    int error = 0;
    const long got = source.read_at(0, header, header_size, error);
    if (got < 0) return error_of(cabinet_error::cabinet_not_found);
    if (static_cast<std::size_t>(got) < header_size || std::memcmp(header, "MSCF", 4) != 0) {
        return error_of(cabinet_error::not_a_cabinet);
    }
    if (header[version_major_offset] != 1) return error_of(cabinet_error::unknown_cabinet_version);
    // Files continued in another cabinet would need that cabinet: a set is not read.
    if ((read_u16(header + flags_offset) & (flag_previous_cabinet | flag_next_cabinet)) != 0) {
        return error_of(cabinet_error::user_abort);
    }
    empty = read_u16(header + files_offset) == 0;
    return 0;
}

// A folder cannot have more data blocks than the file can hold; a damaged count would otherwise let a tiny file
// announce gigabytes that get allocated before decoding fails.
bool folders_fit(const cabinet_source& source, const mscabd_cabinet& cabinet) {
    const std::uint64_t most_blocks = source.size() / data_block_header_size;
    std::uint64_t blocks = 0;
    for (const mscabd_folder* folder = cabinet.folders; folder != nullptr; folder = folder->next) {
        blocks += folder->num_blocks;
    }
    return blocks <= most_blocks;
}

std::uint32_t read_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The cabinet format's checksum: the little-endian words XORed, the odd bytes at the end as one big-endian value.
std::uint32_t cabinet_checksum(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    std::uint32_t sum = seed;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) sum ^= read_u32(data + i);
    std::uint32_t tail = 0;
    for (; i < size; ++i) tail = (tail << 8) | data[i];
    return sum ^ tail;
}

bool known_compression(const mscabd_file& file) {
    return file.folder != nullptr && MSCABD_COMP_METHOD(file.folder->comp_type) <= highest_compression_type;
}

}  // namespace

cabinet_decoder::cabinet_decoder() = default;
cabinet_decoder::~cabinet_decoder() = default;

int cabinet_decoder::open(const cabinet_api& api, const cabinet_source& source) noexcept {
    files_.clear();
    set_index_ = 0;
    run_.reset();
    if (api.create == nullptr || api.destroy == nullptr) return not_created;
    bool empty = false;
    if (const int refused = check_header(source, empty); refused != 0) return refused;
    if (empty) return 0;
    try {
        run_ = std::make_unique<run>();
        run& state = *run_;
        state.table = mspack_system{&run::open,      &run::close,          &read_callback, &write_callback,
                                    &seek_callback,  &tell_callback,       &message_callback,
                                    &alloc_callback, &free_callback,       &copy_callback, nullptr};
        state.source = source;
        state.api = &api;
        state.decompressor = api.create(&state.table);
        if (state.decompressor == nullptr) return not_created;
        state.decompressor->set_param(state.decompressor, MSCABD_PARAM_DECOMPBUF, decoder_input_buffer);
        // The name only comes back to the open callback, which reads the source instead.
        state.cabinet = state.decompressor->open(state.decompressor, "cabinet");
        if (state.cabinet == nullptr) {
            return fdi_error_of(state.decompressor->last_error(state.decompressor), false);
        }
        if (!folders_fit(source, *state.cabinet)) return error_of(cabinet_error::corrupt_cabinet);
        set_index_ = state.cabinet->set_index;
        for (const mscabd_file* file = state.cabinet->files; file != nullptr; file = file->next) {
            cabinet_file entry;
            entry.stored_name = file->filename != nullptr ? file->filename : "";
            entry.size = file->length;
            entry.attributes = file->attribs;
            entry.dos_date = static_cast<std::uint16_t>(((file->date_y - 1980) << 9) | (file->date_m << 5) | file->date_d);
            entry.dos_time = static_cast<std::uint16_t>((file->time_h << 11) | (file->time_m << 5) | (file->time_s / 2));
            files_.push_back(entry);
            state.stored_files.push_back(file);
        }
        return 0;
    } catch (...) {
        files_.clear();
        return error_of(cabinet_error::alloc_fail);
    }
}

int cabinet_decoder::extract(std::size_t index, cabinet_sink& sink) noexcept {
    if (!run_ || index >= run_->stored_files.size()) return error_of(cabinet_error::user_abort);
    run& state = *run_;
    const mscabd_file* file = state.stored_files[index];
    if (!known_compression(*file)) return error_of(cabinet_error::bad_compression_type);
    state.pending_sink = &sink;
    // The name only comes back to the open callback, which opens the pending sink instead.
    const int result = state.decompressor->extract(state.decompressor, const_cast<mscabd_file*>(file), "entry");
    state.pending_sink = nullptr;
    return fdi_error_of(result, true);
}

bool cabinet_decoder::mszip_blocks(std::vector<cabinet_block>& blocks, std::vector<std::uint64_t>& file_offsets,
                                   std::uint64_t& total) const noexcept {
    blocks.clear();
    file_offsets.clear();
    total = 0;
    if (!run_ || !run_->source.is_memory() || run_->cabinet == nullptr) return false;
    const mscabd_folder* folder = run_->cabinet->folders;
    if (folder == nullptr || folder->next != nullptr || MSCABD_COMP_METHOD(folder->comp_type) != mszip_comp_type) {
        return false;
    }
    const cabinet_source& source = run_->source;
    std::uint8_t header[header_size + reserve_sizes_size];
    int error = 0;
    if (source.read_at(0, header, sizeof header, error) != static_cast<long>(sizeof header)) return false;
    if (read_u16(header + folders_count_offset) != 1) return false;
    std::uint64_t folder_at = header_size;
    std::size_t block_reserve = 0;
    if ((read_u16(header + flags_offset) & flag_reserve_present) != 0) {
        folder_at += reserve_sizes_size + read_u16(header + header_size);
        block_reserve = header[header_size + 3];
    }
    std::uint8_t entry[folder_entry_size];
    if (source.read_at(folder_at, entry, sizeof entry, error) != static_cast<long>(sizeof entry)) return false;
    const std::uint16_t count = read_u16(entry + 4);
    if (count == 0 || count != folder->num_blocks) return false;
    try {
        blocks.reserve(count);
        std::uint64_t at = read_u32(entry);
        for (std::uint16_t index = 0; index < count; ++index) {
            std::uint8_t block_header[data_block_header_size];
            const long got = source.read_at(at, block_header, sizeof block_header, error);
            if (got != static_cast<long>(sizeof block_header)) return false;
            cabinet_block block;
            block.header = at;
            block.checksum = read_u32(block_header);
            const std::uint16_t packed = read_u16(block_header + 4);
            block.size = read_u16(block_header + 6);
            block.data = at + data_block_header_size + block_reserve + mszip_mark_size;
            block.output = total;
            const bool last = index + 1 == count;
            if (packed < mszip_mark_size || packed > most_packed_block || block.size == 0 ||
                block.size > mszip_frame_size ||
                (!last && block.size != mszip_frame_size)) {
                return false;
            }
            block.packed = packed - static_cast<std::uint32_t>(mszip_mark_size);
            at = block.data + block.packed;
            if (at > source.size()) return false;
            std::uint8_t mark[mszip_mark_size];
            if (source.read_at(block.data - mszip_mark_size, mark, sizeof mark, error) != 2 || mark[0] != 'C' ||
                mark[1] != 'K') {
                return false;
            }
            total += block.size;
            blocks.push_back(block);
        }
        // Files one after another, inside the folder: each decoded byte then belongs to at most one file.
        std::uint64_t end = 0;
        for (const mscabd_file* file : run_->stored_files) {
            if (file->folder != folder || file->offset < end || file->offset + std::uint64_t{file->length} > total) {
                return false;
            }
            file_offsets.push_back(file->offset);
            end = file->offset + std::uint64_t{file->length};
        }
        return true;
    } catch (...) {
        blocks.clear();
        file_offsets.clear();
        return false;
    }
}

struct mszip_block_inflater::stream {
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    stream() = default;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    ~stream() {
        if (inflater != nullptr) libdeflate_free_decompressor(inflater);
    }
};

mszip_block_inflater::mszip_block_inflater() : stream_(new (std::nothrow) stream) {}

mszip_block_inflater::~mszip_block_inflater() = default;

bool mszip_block_inflater::inflate(std::span<const std::uint8_t> cabinet, const cabinet_block& block,
                                   std::uint8_t* out) noexcept {
    if (!stream_ || stream_->inflater == nullptr || block.header + data_block_header_size > cabinet.size() ||
        block.data + block.packed > cabinet.size() || block.data < block.header + data_block_header_size) {
        return false;
    }
    if (block.checksum != 0) {
        // Over the data (with its mark), then the header's two sizes, as the format defines it.
        const std::uint8_t* data = cabinet.data() + block.data - mszip_mark_size;
        const std::uint32_t sum = cabinet_checksum(data, block.packed + mszip_mark_size, 0);
        if (cabinet_checksum(cabinet.data() + block.header + 4, 4, sum) != block.checksum) return false;
    }
    // Raw deflate: the block's "CK" mark is skipped by the caller's offsets. A block that refers back before its
    // own start is refused as bad data, as is one that decodes to more or fewer bytes than announced.
    std::size_t produced = 0;
    return libdeflate_deflate_decompress(stream_->inflater, cabinet.data() + block.data, block.packed, out,
                                         block.size, &produced) == LIBDEFLATE_SUCCESS &&
           produced == block.size;
}

bool is_cabinet(const cabinet_api& api, std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return false;
    cabinet_decoder decoder;
    return decoder.open(api, cabinet_source::from_memory(bytes)) == 0;
}

}  // namespace core_tech::v1

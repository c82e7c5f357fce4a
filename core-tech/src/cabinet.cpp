#include "core_tech/cabinet.h"

#include "cabinet_extraction.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"

#include <mspack.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace core_tech::v1 {
namespace {

// The fixed cabinet header.
constexpr std::size_t header_size = 36;
constexpr std::size_t version_major_offset = 25;
constexpr std::size_t files_offset = 28;
constexpr std::size_t flags_offset = 30;
constexpr std::uint16_t flag_previous_cabinet = 0x0001;
constexpr std::uint16_t flag_next_cabinet = 0x0002;
// Every data block has an 8-byte header and unpacks to at most 32 KiB.
constexpr std::uint64_t data_block_header_size = 8;

std::uint16_t read_u16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

int fdi_error_of(int mspack_error, bool extracting) {
    switch (mspack_error) {
        case MSPACK_ERR_OPEN:
            // While extracting, the output could not be made (as a notification that refused the file).
            return static_cast<int>(extracting ? cabinet_error::user_abort : cabinet_error::cabinet_not_found);
        case MSPACK_ERR_SIGNATURE:
            return static_cast<int>(cabinet_error::not_a_cabinet);
        case MSPACK_ERR_NOMEMORY:
            return static_cast<int>(cabinet_error::alloc_fail);
        case MSPACK_ERR_WRITE:
            return static_cast<int>(cabinet_error::target_file);
        case MSPACK_ERR_DECRUNCH:
            return static_cast<int>(cabinet_error::mdi_fail);
        default:
            return static_cast<int>(cabinet_error::corrupt_cabinet);
    }
}

void set_erf(cabinet_extraction& extraction, cabinet_error error) {
    extraction.erf_set = true;
    extraction.erf_oper = static_cast<int>(error);
}

std::error_code make_cabinet_error(const cabinet_extraction& extraction, std::errc default_error) {
    if (extraction.erf_set && extraction.erf_oper != 0) return {extraction.erf_oper, cabinet_category()};
    if (!extraction.erf_set && extraction.last_error) return extraction.last_error;
    return make_generic_error(default_error);
}

// Clears the thread's slot on every way out (to null: one extraction per thread at a time).
class extraction_slot {
public:
    explicit extraction_slot(cabinet_extraction& extraction) noexcept { set_current_cabinet_extraction(&extraction); }
    ~extraction_slot() { set_current_cabinet_extraction(nullptr); }
    extraction_slot(const extraction_slot&) = delete;
    extraction_slot& operator=(const extraction_slot&) = delete;
};

struct decompressor_deleter {
    void (*destroy)(mscab_decompressor*);
    void operator()(mscab_decompressor* decompressor) const noexcept { destroy(decompressor); }
};
using decompressor_ptr = std::unique_ptr<mscab_decompressor, decompressor_deleter>;

class open_cabinet {
public:
    open_cabinet(mscab_decompressor* decompressor, mscabd_cabinet* cabinet) noexcept
        : decompressor_(decompressor), cabinet_(cabinet) {}
    ~open_cabinet() {
        if (cabinet_ != nullptr) decompressor_->close(decompressor_, cabinet_);
    }
    open_cabinet(const open_cabinet&) = delete;
    open_cabinet& operator=(const open_cabinet&) = delete;
    mscabd_cabinet* get() const noexcept { return cabinet_; }

private:
    mscab_decompressor* decompressor_;
    mscabd_cabinet* cabinet_;
};

// The header checks the decoder does not make the way FDI does. False with the error record set; `empty` when
// the cabinet holds no files (a success the decoder would refuse).
bool check_header(cabinet_extraction& extraction, bool& empty) {
    const auto& bytes = extraction.bytes();
    empty = false;
    if (bytes.size() < header_size || bytes[0] != 'M' || bytes[1] != 'S' || bytes[2] != 'C' || bytes[3] != 'F') {
        set_erf(extraction, cabinet_error::not_a_cabinet);
        return false;
    }
    if (bytes[version_major_offset] != 1) {
        set_erf(extraction, cabinet_error::unknown_cabinet_version);
        return false;
    }
    // Files continued in another cabinet would need that cabinet: a set is not read.
    if ((read_u16(bytes, flags_offset) & (flag_previous_cabinet | flag_next_cabinet)) != 0) {
        set_erf(extraction, cabinet_error::user_abort);
        return false;
    }
    empty = read_u16(bytes, files_offset) == 0;
    return true;
}

// A folder cannot have more data blocks than the file can hold; a damaged count would otherwise let a tiny
// file announce gigabytes that get allocated before decoding fails.
bool folders_fit(cabinet_extraction& extraction, const mscabd_cabinet& cabinet) {
    const std::uint64_t most_blocks = extraction.bytes().size() / data_block_header_size;
    std::uint64_t blocks = 0;
    for (const mscabd_folder* folder = cabinet.folders; folder != nullptr; folder = folder->next) {
        blocks += folder->num_blocks;
    }
    if (blocks <= most_blocks) return true;
    set_erf(extraction, cabinet_error::corrupt_cabinet);
    return false;
}

outcome<std::vector<cabinet_entry>> run_extraction(const cabinet_api& api, cabinet_extraction& extraction) {
    if (!extraction.load()) {
        set_erf(extraction, cabinet_error::cabinet_not_found);
        return make_cabinet_error(extraction, std::errc::bad_file_descriptor);
    }
    bool empty = false;
    if (!check_header(extraction, empty)) return make_cabinet_error(extraction, std::errc::bad_file_descriptor);
    if (empty) return std::vector<cabinet_entry>{};

    decompressor_ptr decompressor(api.create(extraction.system()), decompressor_deleter{api.destroy});
    if (!decompressor) return make_cabinet_error(extraction, std::errc::connection_refused);
    mscab_decompressor* cabd = decompressor.get();
    // The decoder takes a name only to hand it back to the open callback, which reads the caller's path instead.
    const open_cabinet cabinet(cabd, cabd->open(cabd, "cabinet"));
    if (cabinet.get() == nullptr) {
        set_erf(extraction, static_cast<cabinet_error>(fdi_error_of(cabd->last_error(cabd), false)));
        return make_cabinet_error(extraction, std::errc::bad_file_descriptor);
    }
    if (!folders_fit(extraction, *cabinet.get())) return make_cabinet_error(extraction, std::errc::bad_file_descriptor);
    for (const mscabd_file* file = cabinet.get()->files; file != nullptr; file = file->next) {
        extraction.set_current_file(file);
        const int result = cabd->extract(cabd, const_cast<mscabd_file*>(file), "entry");
        extraction.set_current_file(nullptr);
        if (result != MSPACK_ERR_OK) {
            set_erf(extraction, static_cast<cabinet_error>(fdi_error_of(result, true)));
            return make_cabinet_error(extraction, std::errc::bad_file_descriptor);
        }
    }
    auto& pending = extraction.pending_entries();
    std::vector<cabinet_entry> entries;
    entries.reserve(pending.size());
    for (auto& entry : pending) entries.push_back(cabinet_entry{std::move(entry->name), std::move(entry->data)});
    return entries;
}

cabinet_api load_cabinet_api() noexcept {
    cabinet_api api;
    int selftest = MSPACK_ERR_OK;
    MSPACK_SYS_SELFTEST(selftest);
    // A decoder built with another file-offset size would misread every seek: treat it as unavailable.
    if (selftest != MSPACK_ERR_OK) return api;
    api.module = reinterpret_cast<const void*>(&mspack_create_cab_decompressor);
    api.create = &mspack_create_cab_decompressor;
    api.destroy = &mspack_destroy_cab_decompressor;
    return api;
}

}  // namespace

const cabinet_api& get_cabinet_api() noexcept {
    static const cabinet_api api = load_cabinet_api();
    return api;
}

outcome<std::vector<cabinet_entry>> extract_cabinet(const cabinet_api& api, std::wstring_view path) noexcept {
    // A table with a module but without its entries would be called through null pointers.
    if (api.module == nullptr || api.create == nullptr || api.destroy == nullptr) {
        return make_generic_error(std::errc::function_not_supported);
    }
    try {
        cabinet_extraction extraction(path);
        const extraction_slot slot(extraction);
        return run_extraction(api, extraction);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1

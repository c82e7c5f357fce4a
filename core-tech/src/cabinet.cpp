#include "core_tech/cabinet.h"

#include "cabinet_extraction.h"
#include "core_tech/cabinet_decoder.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <mspack.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace core_tech::v1 {
namespace {

// Clears the thread's slot on every way out (to null: one extraction per thread at a time).
class extraction_slot {
public:
    explicit extraction_slot(cabinet_extraction& extraction) noexcept { set_current_cabinet_extraction(&extraction); }
    ~extraction_slot() { set_current_cabinet_extraction(nullptr); }
    extraction_slot(const extraction_slot&) = delete;
    extraction_slot& operator=(const extraction_slot&) = delete;
};

// The outcome of a run: FDIERROR numbers in the "cabinet" category; a decoder that could not be made is
// "connection refused", as FDI's creation failing without an error record.
outcome<void> outcome_of(int result) {
    if (result == 0) return {};
    if (result == cabinet_decoder::not_created) return make_generic_error(std::errc::connection_refused);
    return std::error_code(result, cabinet_category());
}

bool api_usable(const cabinet_api& api) {
    // A table with a module but without its entries would be called through null pointers.
    return api.module != nullptr && api.create != nullptr && api.destroy != nullptr;
}

outcome<void> extract_source(const cabinet_api& api, const cabinet_source& source, cabinet_writer& writer) {
    cabinet_extraction extraction(writer);
    const extraction_slot slot(extraction);
    return outcome_of(extraction.run(api, source));
}

// Collects every file whole, in a buffer of the announced size made when the file is announced.
// Keeps each file in memory. The size a cabinet declares is only a claim: room is made as bytes arrive (beyond a
// first reservation), so a few bytes that declare a huge file cost no more than what they decode to.
class collecting_writer final : public cabinet_writer {
public:
    bool begin_file(const std::wstring& name, std::uint32_t size) override {
        entries_.push_back(cabinet_entry{name, {}});
        entries_.back().data.reserve(std::min<std::size_t>(size, kFirstReservation));
        declared_ = size;
        return true;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        std::vector<std::uint8_t>& buffer = entries_.back().data;
        if (declared_ - buffer.size() < size) return false;
        buffer.insert(buffer.end(), data, data + size);
        return true;
    }
    bool end_file() override { return entries_.back().data.size() == declared_; }

    std::vector<cabinet_entry> take() { return std::move(entries_); }

private:
    static constexpr std::size_t kFirstReservation = 1u << 20;
    std::vector<cabinet_entry> entries_;
    std::size_t declared_ = 0;
};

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

outcome<void> extract_cabinet(const cabinet_api& api, std::wstring_view path, cabinet_writer& writer) noexcept {
    if (!api_usable(api)) return make_generic_error(std::errc::function_not_supported);
    try {
        int error = 0;
        std::uint64_t size = 0;
        const platform::UniqueFd fd = platform::OpenFileForReading(platform::WideToUtf8(path), error);
        // A cabinet states its size in 32 bits; anything larger is not one.
        if (!fd.IsValid() || !platform::GetFileSize(fd.Get(), size, error) ||
            size > std::numeric_limits<std::uint32_t>::max()) {
            return std::error_code(static_cast<int>(cabinet_error::cabinet_not_found), cabinet_category());
        }
        return extract_source(api, cabinet_source::from_file(fd.Get(), size), writer);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<void> extract_cabinet(const cabinet_api& api, std::span<const std::uint8_t> cabinet,
                              cabinet_writer& writer) noexcept {
    if (!api_usable(api)) return make_generic_error(std::errc::function_not_supported);
    try {
        return extract_source(api, cabinet_source::from_memory(cabinet), writer);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::vector<cabinet_entry>> extract_cabinet(const cabinet_api& api, std::wstring_view path) noexcept {
    try {
        collecting_writer writer;
        const outcome<void> result = extract_cabinet(api, path, writer);
        if (!result.has_value()) return result.error();
        return writer.take();
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1

#include "core_tech/compression_volume.h"

#include <atomic>

#include "core_tech/error_category.h"
#include "core_tech/wof.h"
#include "platform/volume/VolumeCompression.h"

namespace core_tech::v1 {
namespace {

std::error_code win32(std::uint32_t error) noexcept {
    return error == 0 ? success_code() : make_win32_error(error);
}

class machine_volume final : public compression_volume {
public:
    outcome<bool> query_compressed(int handle) noexcept override {
        bool compressed = false;
        const std::uint32_t error = platform::QueryCompressedAttribute(handle, compressed);
        if (error != 0) return make_win32_error(error);
        return compressed;
    }
    std::error_code set_compression(int handle, std::uint16_t format) noexcept override {
        return win32(platform::SetCompressedAttribute(handle, format != 0));
    }
    outcome<wof_backing_answer> get_external_backing(int) noexcept override {
        return make_win32_error(error_invalid_function);
    }
    std::error_code set_external_backing(int, std::uint32_t) noexcept override {
        return make_win32_error(error_invalid_function);
    }
    std::error_code delete_external_backing(int) noexcept override { return make_win32_error(error_invalid_function); }
    std::error_code delete_reparse_point(int, std::uint32_t) noexcept override {
        return make_win32_error(error_not_a_reparse_point);
    }
    std::error_code probe_read(int handle, bool last_byte) noexcept override {
        return win32(platform::ReadProbeByte(handle, last_byte));
    }
    // Files here have no named streams.
    std::error_code delete_stream(std::wstring_view, std::wstring_view) noexcept override {
        return make_win32_error(2);
    }
    outcome<std::uint64_t> raw_volume_recover(std::wstring_view path, std::wstring_view) noexcept override {
        auto volume = check_volume_path(path);
        if (!volume) return volume.error();
        return make_generic_error(std::errc::not_supported);
    }
};

machine_volume the_machine_volume;
std::atomic<compression_volume*> installed{nullptr};

}  // namespace

compression_volume& current_compression_volume() noexcept {
    compression_volume* volume = installed.load();
    return volume != nullptr ? *volume : the_machine_volume;
}

namespace testing {
compression_volume* exchange_compression_volume(compression_volume* volume) noexcept {
    return installed.exchange(volume);
}
}  // namespace testing

}  // namespace core_tech::v1

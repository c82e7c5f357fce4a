#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core_tech/compression_volume.h"
#include "core_tech/error_category.h"
#include "core_tech/file_helpers.h"
#include "platform/text/TextEncoding.h"

// An emulated volume for tests: per-file compression and WoF state that the compression setters and the WoF
// repair see instead of the machine's volume, with a count of the control calls sent. Installed for the life of
// the object.
namespace core_tech::v1::testing {

struct emulated_file_state {
    bool compressed = false;
    int wof_algorithm = -1;  // -1: not WoF-backed
    std::uint32_t provider = wof_provider_file;
    bool corrupt = false;  // probe reads fail with 4448
    bool stream_present = false;
    std::error_code delete_backing_error;  // answered by delete_external_backing when set
    std::error_code delete_reparse_error;  // answered by delete_reparse_point when set
    std::error_code delete_stream_error;   // answered by delete_stream when set
    std::optional<std::string> recovered_content;  // what raw recovery writes; none: generic 22
};

class compression_test_volume final : public compression_volume {
public:
    compression_test_volume() { previous_ = exchange_compression_volume(this); }
    ~compression_test_volume() override { exchange_compression_volume(previous_); }
    compression_test_volume(const compression_test_volume&) = delete;
    compression_test_volume& operator=(const compression_test_volume&) = delete;

    emulated_file_state& state(const std::wstring& path) {
        std::scoped_lock lock(mutex_);
        return files_[path];
    }
    // Control calls that change something (set/delete compression, backing, reparse points, streams).
    int control_calls() const {
        std::scoped_lock lock(mutex_);
        return control_calls_;
    }

    outcome<bool> query_compressed(int handle) noexcept override {
        return with(handle, [](emulated_file_state& file) -> outcome<bool> { return file.compressed; });
    }
    std::error_code set_compression(int handle, std::uint16_t format) noexcept override {
        return with_code(handle, [format](emulated_file_state& file) {
            file.compressed = format != 0;
            return success_code();
        });
    }
    outcome<wof_backing_answer> get_external_backing(int handle) noexcept override {
        return with(handle, [](emulated_file_state& file) -> outcome<wof_backing_answer> {
            if (file.wof_algorithm < 0) return make_win32_error(error_object_not_externally_backed);
            return wof_backing_answer{wof_answer_bytes, file.provider, static_cast<std::uint32_t>(file.wof_algorithm)};
        });
    }
    std::error_code set_external_backing(int handle, std::uint32_t algorithm) noexcept override {
        return with_code(handle, [algorithm](emulated_file_state& file) {
            file.wof_algorithm = static_cast<int>(algorithm);
            file.provider = wof_provider_file;
            file.stream_present = true;
            file.corrupt = false;
            return success_code();
        });
    }
    std::error_code delete_external_backing(int handle) noexcept override {
        return with_code(handle, [](emulated_file_state& file) {
            if (file.delete_backing_error) return file.delete_backing_error;
            if (file.wof_algorithm < 0) return make_win32_error(error_object_not_externally_backed);
            file.wof_algorithm = -1;
            file.corrupt = false;
            return success_code();
        });
    }
    std::error_code delete_reparse_point(int handle, std::uint32_t) noexcept override {
        return with_code(handle, [](emulated_file_state& file) {
            if (file.delete_reparse_error) return file.delete_reparse_error;
            if (file.wof_algorithm < 0) return make_win32_error(error_not_a_reparse_point);
            file.wof_algorithm = -1;
            file.corrupt = false;
            return success_code();
        });
    }
    std::error_code probe_read(int handle, bool) noexcept override {
        auto path = final_path_string_of_handle(handle);
        if (!path) return path.error();
        std::scoped_lock lock(mutex_);
        return files_[path.value()].corrupt ? make_win32_error(error_wof_file_resource_table_corrupt) : success_code();
    }
    std::error_code delete_stream(std::wstring_view path, std::wstring_view) noexcept override {
        std::scoped_lock lock(mutex_);
        ++control_calls_;
        emulated_file_state& file = files_[std::wstring(path)];
        if (file.delete_stream_error) return file.delete_stream_error;
        if (!file.stream_present) return make_win32_error(2);
        file.stream_present = false;
        return success_code();
    }
    outcome<std::uint64_t> raw_volume_recover(std::wstring_view path, std::wstring_view output) noexcept override {
        std::optional<std::string> content;
        {
            std::scoped_lock lock(mutex_);
            content = files_[std::wstring(path)].recovered_content;
        }
        if (!content) return make_generic_error(std::errc::invalid_argument);
        std::ofstream(platform::WideToUtf8(output), std::ios::binary) << *content;
        return static_cast<std::uint64_t>(content->size());
    }

private:
    template <typename Action>
    auto with(int handle, Action action) noexcept -> decltype(action(std::declval<emulated_file_state&>())) {
        auto path = final_path_string_of_handle(handle);
        if (!path) return path.error();
        std::scoped_lock lock(mutex_);
        return action(files_[path.value()]);
    }
    template <typename Action>
    std::error_code with_code(int handle, Action action) noexcept {
        auto path = final_path_string_of_handle(handle);
        if (!path) return path.error();
        std::scoped_lock lock(mutex_);
        ++control_calls_;
        return action(files_[path.value()]);
    }

    mutable std::mutex mutex_;
    std::map<std::wstring, emulated_file_state> files_;
    int control_calls_ = 0;
    compression_volume* previous_ = nullptr;
};

}  // namespace core_tech::v1::testing

/*
 * Finds the path of a loaded module in two ways. The first asks which file is mapped at the
 * module's address, opens it and takes the final path of that handle; the second asks the loader
 * for the name it recorded. get_module_path tries them in that order, so the loader's name serves
 * only as a fallback.
 */
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/module_helpers.h"
#include "core_tech/native_path.h"
#include "core_tech/path_helpers.h"
#include "core_tech/process_helpers.h"
#include "platform/core/LastError.h"

namespace core_tech::v1 {
namespace {

constexpr std::size_t final_path_characters = 512;
constexpr std::size_t loader_name_characters = 256;
// Asks for attributes and synchronisation but no access to the contents, as the handle serves only
// to find the path.
constexpr std::uint32_t read_attributes_access = platform::SYNCHRONIZE | platform::FILE_READ_ATTRIBUTES;

}  // namespace

outcome<std::wstring> get_module_file_name(module_handle module) noexcept {
    try {
        // The file behind the mapping, not the loader's record: the name the object was loaded under may no
        // longer lead to it.
        const auto mapped = query_mapped_file_name(platform::ModuleImageAddress(module));
        if (!mapped) return mapped.error();
        nt_create_params params;
        params.desired_access = read_attributes_access;
        params.create_disposition = platform::FILE_OPEN;
        params.create_options = platform::FILE_OPEN_FOR_BACKUP_INTENT;
        // The mapped name is used as a native path, hence the native create parameters instead of
        // an ordinary open. The file must still be reachable under that name, otherwise this way
        // fails.
        auto file = with_native_path(*mapped, params);
        if (!file) return file.error();
        hybrid_buffer<final_path_characters, wchar_t> buffer;
        auto wrapper = make_generic_buffer(buffer);
        const auto final_path = get_final_path_of_handle(wrapper, file->Get());
        if (!final_path) return final_path.error();
        return std::wstring(*final_path);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Retries with a larger buffer until the name fits. A length below the size is a complete name,
// while a length equal to the size together with ERROR_INSUFFICIENT_BUFFER means it was cut.
outcome<std::wstring> get_module_file_name_win32(module_handle module) noexcept {
    try {
        hybrid_buffer<loader_name_characters, wchar_t> buffer;
        std::size_t capacity = buffer.capacity_elements();
        while (true) {
            // The reservation is in bytes, whereas the capacity and the size given to the loader
            // call are in characters.
            wchar_t* data = buffer.reserve(capacity * sizeof(wchar_t), std::nothrow);
            if (data == nullptr) return make_generic_error(std::errc::not_enough_memory);
            const auto size = static_cast<platform::DWORD>(capacity);
            // Clears any older code, so the test below cannot take a leftover
            // ERROR_INSUFFICIENT_BUFFER for one from this call.
            platform::SetLastError(0);
            const platform::DWORD length = platform::GetModuleFileNameW(module, data, size);
            if (length != 0 && length < size) return std::wstring(data, length);
            if (length != size || platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER) {
                return make_win32_error(platform::GetLastError());
            }
            // Tested before growing, so one attempt may still run with a buffer above the limit;
            // if that is too small as well, the loop ends here.
            if (capacity > max_native_path_characters) return make_generic_error(std::errc::value_too_large);
            capacity = static_cast<std::size_t>(grow_by_half(length));
        }
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// When both ways fail, the caller sees the error of the second one and the first is lost.
outcome<std::wstring> get_module_path(module_handle module) noexcept {
    auto path = get_module_file_name(module);
    if (path) return path;
    return get_module_file_name_win32(module);
}

}  // namespace core_tech::v1

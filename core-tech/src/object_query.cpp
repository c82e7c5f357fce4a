#include "core_tech/object_query.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "platform/native/KernelObject.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

constexpr std::size_t type_buffer_bytes = 288;
constexpr std::size_t name_start_characters = 256;

}  // namespace

outcome<object_type_name> query_object_type_name(int handle) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryObject>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    alignas(platform::UnicodeString) std::byte buffer[type_buffer_bytes];
    std::memset(buffer, 0, 96);
    std::uint32_t returned = 0;
    const platform::NTSTATUS status =
        query(handle, platform::ObjectTypeInformation, buffer, type_buffer_bytes, &returned);
    if (status < 0) return make_ntstatus_error(status);
    platform::UnicodeString header;
    std::memcpy(&header, buffer, sizeof(header));
    const std::size_t length = header.Length / sizeof(wchar_t);
    object_type_name result{};
    const std::size_t copied = length < 32 ? length : 32;
    for (std::size_t i = 0; i < copied; ++i) {
        const wchar_t c = header.Buffer[i];
        result.text[i] = (c >= 0 && c < 0x80) ? static_cast<char>(c) : ' ';
    }
    result.text[length < 32 ? length : 31] = '\0';
    return result;
}

outcome<std::wstring_view> query_object_name(int handle, generic_buffer_wrapper& buffer) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryObject>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    std::size_t wanted = name_start_characters;
    buffer_block block = buffer.reserve(wanted * sizeof(wchar_t));
    while (block.data != nullptr && block.capacity / sizeof(wchar_t) >= wanted) {
        std::memset(block.data, 0, sizeof(platform::UnicodeString));
        const std::size_t bytes = block.capacity - block.capacity % sizeof(wchar_t);
        const std::uint32_t offered = bytes > 0xFFFFFFFFu ? 0xFFFFFFFCu : static_cast<std::uint32_t>(bytes);
        std::uint32_t returned = 0;
        const platform::NTSTATUS status = query(handle, platform::ObjectNameInformation, block.data, offered, &returned);
        if (status == platform::STATUS_BUFFER_OVERFLOW) {
            wanted = wanted * 3 / 2;
            block = buffer.reserve(wanted * sizeof(wchar_t));
            continue;
        }
        if (status < 0) return make_ntstatus_error(status);
        platform::UnicodeString header;
        std::memcpy(&header, block.data, sizeof(header));
        return std::wstring_view(header.Buffer, header.Length / sizeof(wchar_t));
    }
    return make_generic_error(std::errc::not_enough_memory);
}

}  // namespace core_tech::v1

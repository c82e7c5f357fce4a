#include "core_tech/native_registry.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/library_startup.h"
#include "core_tech/registry_api.h"
#include "core_tech/time_identity.h"
#include "platform/core/LastError.h"
#include "platform/identity/Identity.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {

namespace {

using detail::registry_api;
using detail::registry_function;

constexpr std::uint32_t max_counted_characters = platform::kUnicodeStringMaxCharacters;
constexpr std::uint32_t token_user_buffer_bytes = 64;
// The record header and a key name of up to 260 characters (4-byte characters here).
constexpr std::uint32_t enumerate_buffer_bytes = platform::kKeyBasicInformationHeader + 260 * sizeof(wchar_t);

std::error_code ntstatus(platform::NTSTATUS status) noexcept { return make_ntstatus_error(status); }

bool too_long(std::size_t length) noexcept { return 2 * length >= 0xFFFF || length > max_counted_characters; }

platform::UnicodeString counted(const wchar_t* text, std::size_t length) noexcept {
    platform::UnicodeString string;
    string.Length = static_cast<std::uint16_t>(length * sizeof(wchar_t));
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<wchar_t*>(text);  // the platform only reads through it
    return string;
}

platform::KeyObjectAttributes attributes_of(key_handle root, const platform::UnicodeString* name,
                                            const registry::key_options& options) noexcept {
    platform::KeyObjectAttributes attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = name;
    attributes.Attributes = options.attributes;
    return attributes;
}

}  // namespace

void unique_key::reset(key_handle handle) noexcept {
    const key_handle old = std::exchange(handle_, handle);
    if (old == nullptr) return;
    if (auto close = registry_function<detail::nt_close_key_fn>(registry_api.NtClose)) close(old);
}

outcome<platform::UnicodeString> make_unicode_string(const wchar_t* text, std::size_t length) noexcept {
    if (too_long(length)) return make_generic_error(std::errc::value_too_large);
    return counted(text, length);
}

namespace registry {

value_buffer::value_buffer(value_buffer&& other) noexcept
    : heap_(std::move(other.heap_)), has_record_(std::exchange(other.has_record_, false)) {
    std::memcpy(inline_, other.inline_, sizeof(inline_));
}

value_buffer& value_buffer::operator=(value_buffer&& other) noexcept {
    if (this != &other) {
        std::memcpy(inline_, other.inline_, sizeof(inline_));
        heap_ = std::move(other.heap_);
        has_record_ = std::exchange(other.has_record_, false);
    }
    return *this;
}

const platform::KeyValuePartialInformationRecord* value_buffer::record() const noexcept {
    if (!has_record_) return nullptr;
    return reinterpret_cast<const platform::KeyValuePartialInformationRecord*>(heap_ ? heap_.get() : inline_);
}

const std::uint8_t* value_buffer::data() const noexcept {
    if (!has_record_) return nullptr;
    return (heap_ ? heap_.get() : inline_) + platform::kKeyValuePartialInformationHeader;
}

std::uint8_t* value_buffer::allocate(std::uint32_t bytes) {
    // Aligned like the inline storage: the record's fields are read in place.
    heap_.reset(new std::uint8_t[bytes < platform::kKeyValuePartialInformationHeader
                                     ? platform::kKeyValuePartialInformationHeader
                                     : bytes]());
    return heap_.get();
}

outcome<unique_key> open_key(key_handle root, key_options options, const wchar_t* path, std::size_t length) noexcept {
    if (too_long(length)) return make_generic_error(std::errc::value_too_large);
    const platform::UnicodeString name = counted(path, length);
    const platform::KeyObjectAttributes attributes = attributes_of(root, &name, options);
    auto open = registry_function<detail::nt_open_key_ex_fn>(registry_api.NtOpenKeyEx);
    if (open == nullptr) return ntstatus(platform::STATUS_NOT_IMPLEMENTED);
    platform::HKEY handle = nullptr;
    const platform::NTSTATUS status = open(&handle, options.access, &attributes, options.options);
    // Judged by the handle, as the native call may return a warning status with a valid handle.
    if (handle != nullptr) return unique_key(handle);
    return ntstatus(status);
}

outcome<created_key> create_key(key_handle root, key_options options, const wchar_t* path,
                                std::size_t length) noexcept {
    if (too_long(length)) return make_generic_error(std::errc::value_too_large);
    const platform::UnicodeString name = counted(path, length);
    const platform::KeyObjectAttributes attributes = attributes_of(root, &name, options);
    auto create = registry_function<detail::nt_create_key_fn>(registry_api.NtCreateKey);
    if (create == nullptr) return ntstatus(platform::STATUS_NOT_IMPLEMENTED);
    platform::HKEY handle = nullptr;
    std::uint32_t disposition = 0;
    const platform::NTSTATUS status =
        create(&handle, options.access, &attributes, 0, nullptr, options.options, &disposition);
    if (handle != nullptr) {
        return created_key{unique_key(handle), disposition == platform::REG_CREATED_NEW_KEY
                                                   ? platform::REG_CREATED_NEW_KEY
                                                   : platform::REG_OPENED_EXISTING_KEY};
    }
    return ntstatus(status);
}

outcome<created_key> create_key_path(key_handle root, key_options options, const wchar_t* path,
                                     std::size_t length) noexcept {
    {
        auto whole = create_key(root, options, path, length);
        if (whole) return whole;
    }
    std::size_t position = (length > 1 && path[0] == L'\\') ? 1 : 0;
    for (;;) {
        if (position >= length) return make_generic_error(std::errc::invalid_argument);
        std::size_t separator = position;
        while (separator < length && path[separator] != L'\\') ++separator;
        // Nothing to create before the first separator: the path names no key (a lone backslash).
        if (separator == 0) return make_generic_error(std::errc::invalid_argument);
        auto prefix = create_key(root, options, path, separator);
        if (!prefix) return prefix;
        if (separator >= length) return prefix;
        // The intermediate key's handle closes here, with the outcome.
        position = separator + 1;
    }
}

outcome<unique_key> open_current_user_key(key_options options) noexcept {
    try {
        // Threads never carry a token of their own here: the process token always answers.
        (void)platform::OpenCurrentThreadToken();
        alignas(8) std::uint8_t token_user[token_user_buffer_bytes] = {};
        platform::DWORD needed = 0;
        if (platform::GetProcessTokenUser(token_user, sizeof(token_user), &needed) != platform::ERROR_SUCCESS) {
            return make_win32_error(platform::GetLastError());
        }
        auto sid = sid_to_string(token_user);
        if (!sid) return sid.error_record();
        const std::wstring path = L"\\Registry\\User\\" + sid.value();
        return open_key(nullptr, options, path.c_str(), path.size());
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<value_buffer> query_value(key_handle key, const wchar_t* name, std::size_t length) noexcept {
    if (too_long(length)) return make_generic_error(std::errc::value_too_large);
    try {
        auto query = registry_function<detail::nt_query_value_key_fn>(registry_api.NtQueryValueKey);
        if (query == nullptr) return ntstatus(platform::STATUS_NOT_IMPLEMENTED);
        const platform::UnicodeString value_name = counted(name, length);
        value_buffer buffer;
        std::uint32_t needed = 0;
        platform::NTSTATUS status = query(key, &value_name, platform::KeyValuePartialInformation,
                                          buffer.inline_storage(), value_buffer_inline_bytes, &needed);
        if (status == platform::STATUS_BUFFER_OVERFLOW || status == platform::STATUS_BUFFER_TOO_SMALL) {
            std::uint8_t* block = buffer.allocate(needed);
            status = query(key, &value_name, platform::KeyValuePartialInformation, block, needed, &needed);
        }
        if (!platform::NtSuccess(status)) return ntstatus(status);
        buffer.set_record_present();
        return buffer;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> value_as_string(const value_buffer& buffer) noexcept {
    const auto* record = buffer.record();
    if (record == nullptr) return make_generic_error(std::errc::bad_message);
    if (record->Type != platform::REG_SZ && record->Type != platform::REG_EXPAND_SZ) {
        return make_generic_error(std::errc::wrong_protocol_type);
    }
    try {
        std::wstring text = platform::Utf16LeBytesToWide(buffer.data(), record->DataLength);
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::uint32_t> value_as_dword(const value_buffer& buffer) noexcept {
    const auto* record = buffer.record();
    if (record == nullptr) return make_generic_error(std::errc::bad_message);
    if (record->DataLength != 4) return make_generic_error(std::errc::message_size);
    std::uint32_t value = 0;
    std::memcpy(&value, buffer.data(), sizeof(value));
    if (record->Type == platform::REG_DWORD) return value;
    if (record->Type == platform::REG_DWORD_BIG_ENDIAN) return __builtin_bswap32(value);
    return make_generic_error(std::errc::wrong_protocol_type);
}

std::uint64_t value_as_integer(const value_buffer& buffer) noexcept {
    const auto* record = buffer.record();
    if (record == nullptr) return 0;
    std::uint64_t value = 0;
    const std::uint32_t bytes = record->DataLength < 8 ? record->DataLength : 8;
    for (std::uint32_t i = 0; i < bytes; ++i) value |= std::uint64_t{buffer.data()[i]} << (8 * i);
    return value;
}

std::error_code set_value(key_handle key, const wchar_t* name, std::size_t length, std::uint32_t type,
                          const void* data, std::uint32_t size) noexcept {
    if (too_long(length)) return make_generic_error(std::errc::value_too_large);
    try {
        auto set = registry_function<detail::nt_set_value_key_fn>(registry_api.NtSetValueKey);
        if (set == nullptr) return ntstatus(platform::STATUS_NOT_IMPLEMENTED);
        const platform::UnicodeString value_name = counted(name, length);
        const void* written = data;
        std::uint32_t written_size = size;
        std::vector<std::uint8_t> utf16;
        if ((type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) && size != 0) {
            // Only the caller's characters are read, never the one behind them: a copy carries the terminator.
            const std::size_t characters = size / sizeof(wchar_t);
            std::wstring text(static_cast<const wchar_t*>(data), characters);
            if (text.empty() || text.back() != L'\0') text.push_back(L'\0');
            utf16 = platform::WideToUtf16LeBytes(text);
            written = utf16.data();
            written_size = static_cast<std::uint32_t>(utf16.size());
        }
        const platform::NTSTATUS status = set(key, &value_name, 0, type, written, written_size);
        return platform::NtSuccess(status) ? success_code() : ntstatus(status);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

std::error_code delete_key_tree(key_handle key, key_options options) noexcept {
    auto enumerate = registry_function<detail::nt_enumerate_key_fn>(registry_api.NtEnumerateKey);
    auto remove = registry_function<detail::nt_delete_key_fn>(registry_api.NtDeleteKey);
    if (enumerate == nullptr || remove == nullptr) return ntstatus(platform::STATUS_NOT_IMPLEMENTED);
    try {
        struct open_subkey {
            unique_key key;
            std::wstring path;  // below the given key, for remembering keys that would not go
        };
        std::vector<open_subkey> stack;
        std::vector<std::wstring> undeletable;
        alignas(8) std::uint8_t record[enumerate_buffer_bytes];
        key_handle current = key;
        std::wstring current_path;
        bool given_key_deleted = false;
        platform::NTSTATUS given_key_status = platform::STATUS_SUCCESS;
        for (;;) {
            bool pushed = false;
            for (std::uint32_t index = 0;; ++index) {
                std::uint32_t needed = 0;
                const platform::NTSTATUS status =
                    enumerate(current, index, platform::KeyBasicInformation, record, sizeof(record), &needed);
                if (!platform::NtSuccess(status)) break;
                platform::KeyBasicInformationRecord header;
                std::memcpy(&header, record, sizeof(header));
                const std::size_t characters = header.NameLength / sizeof(wchar_t);
                std::wstring name(characters, L'\0');
                std::memcpy(name.data(), record + platform::kKeyBasicInformationHeader, characters * sizeof(wchar_t));
                std::wstring path = current_path.empty() ? name : current_path + L'\\' + name;
                bool skip = false;
                for (const auto& failed : undeletable) skip = skip || failed == path;
                if (skip) continue;
                auto opened = open_key(current, options, name.data(), name.size());
                if (!opened) continue;
                stack.push_back({std::move(opened).value(), std::move(path)});
                pushed = true;
            }
            if (!pushed) {
                const platform::NTSTATUS status = remove(current);
                if (stack.empty()) {
                    given_key_deleted = true;
                    given_key_status = status;
                } else {
                    if (!platform::NtSuccess(status)) undeletable.push_back(stack.back().path);
                    stack.pop_back();
                }
            }
            if (stack.empty()) break;
            current = stack.back().key.get();
            current_path = stack.back().path;
        }
        // A key deleted by the walk itself is not deleted a second time: that would report a success as a failure.
        const platform::NTSTATUS status = given_key_deleted ? given_key_status : remove(key);
        return platform::NtSuccess(status) ? success_code() : ntstatus(status);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<value_buffer> query_subkey_value(const outcome<unique_key>& root, std::wstring_view subkey,
                                         std::wstring_view value_name, key_options options) {
    if (!root) throw std::system_error(root.error());
    auto opened = open_key(root.value().get(), options, subkey.data(), subkey.size());
    if (!opened) return opened.error_record();
    return query_value(opened.value().get(), value_name.data(), value_name.size());
}

outcome<std::wstring> read_subkey_string(const outcome<unique_key>& root, std::wstring_view subkey,
                                         std::wstring_view value_name, key_options options) noexcept {
    try {
        auto value = query_subkey_value(root, subkey, value_name, options);
        if (!value) return value.error_record();
        return value_as_string(value.value());
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> read_machine_string(std::wstring_view subkey, std::wstring_view value_name) noexcept {
    static constexpr wchar_t machine[] = L"\\Registry\\Machine";
    key_options options{platform::KEY_QUERY_VALUE, 0, platform::OBJ_CASE_INSENSITIVE};
    if (detail::is_wow64) options.access |= platform::KEY_WOW64_64KEY;
    const outcome<unique_key> root = open_key(nullptr, options, machine, sizeof(machine) / sizeof(wchar_t) - 1);
    return read_subkey_string(root, subkey, value_name, options);
}

}  // namespace registry
}  // namespace core_tech::v1

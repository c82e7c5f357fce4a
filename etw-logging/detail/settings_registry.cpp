/*
 * Reads, creates and writes registry settings, handing failures back as error codes except where a
 * key is created. The three readers share one path: the hive root is opened, the key is opened
 * relative to it, the value is queried, and the raw buffer is converted to the wanted type.
 * Writing reuses the same key opener with more access. No handle or value is kept between calls,
 * so each call sees the registry as it is at that moment.
 */
#include "etw-logging/detail/settings_registry.h"

#include <cstring>
#include <iterator>

#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "etw-logging/detail/self_log.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"

namespace etw_logging::v1::settings_registry {
namespace {

using core_tech::v1::make_generic_error;
using core_tech::v1::outcome;
using core_tech::v1::unique_key;
namespace registry = core_tech::v1::registry;

constexpr wchar_t machine_root[] = L"\\Registry\\Machine";

// Every open and create here takes its options from this function, so the 64-bit view cannot be
// forgotten in one place and reads and writes meet in the same keys.
registry::key_options options_of(std::uint32_t access, std::uint32_t create_options = 0) noexcept {
    return {access | platform::KEY_WOW64_64KEY, create_options, platform::OBJ_CASE_INSENSITIVE};
}

outcome<unique_key> open_settings_key(std::uint8_t hive, std::wstring_view key_path, std::uint32_t access) noexcept {
    auto root = open_settings_root(platform::KEY_QUERY_VALUE, hive);
    if (!root) return root.error();
    return registry::open_key(root.value().get(), options_of(access), key_path.data(), key_path.size());
}

outcome<registry::value_buffer> query(std::uint8_t hive, std::wstring_view key_path,
                                      std::wstring_view value_name) noexcept {
    auto key = open_settings_key(hive, key_path, platform::KEY_QUERY_VALUE);
    if (!key) return key.error();
    return registry::query_value(key.value().get(), value_name.data(), value_name.size());
}

}  // namespace

outcome<unique_key> open_settings_root(std::uint32_t access, std::uint8_t hive) noexcept {
    if (hive == 1) return registry::open_current_user_key(options_of(access));
    // Any hive value other than 1 ends up here, not just 0. The array counts its terminating null,
    // which the native path must not: 18 elements give a length of 17.
    return registry::open_key(nullptr, options_of(access), machine_root, std::size(machine_root) - 1);
}

outcome<std::uint32_t> read_settings_dword(std::uint8_t hive, std::wstring_view key_path,
                                           std::wstring_view value_name) noexcept {
    auto value = query(hive, key_path, value_name);
    if (!value) return value.error();
    return registry::value_as_dword(value.value());
}

outcome<std::int64_t> read_settings_qword(std::uint8_t hive, std::wstring_view key_path,
                                          std::wstring_view value_name) noexcept {
    auto value = query(hive, key_path, value_name);
    if (!value) return value.error();
    const auto* record = value.value().record();
    if (record == nullptr) return make_generic_error(std::errc::bad_message);
    // Size is tested before type, so a 4-byte REG_DWORD gives message_size, while 8 bytes of
    // REG_BINARY give wrong_protocol_type.
    if (record->DataLength != 8) return make_generic_error(std::errc::message_size);
    if (record->Type != platform::REG_QWORD) return make_generic_error(std::errc::wrong_protocol_type);
    std::int64_t result = 0;
    // The size is known to be 8 here; memcpy asks nothing of the alignment of the data inside the
    // buffer.
    std::memcpy(&result, value.value().data(), sizeof(result));
    return result;
}

outcome<std::wstring> read_settings_string(std::uint8_t hive, std::wstring_view key_path,
                                           std::wstring_view value_name) noexcept {
    // Building the string may allocate, and an exception leaving a noexcept function would end the
    // process. Whatever is thrown is reported as not_enough_memory.
    try {
        auto value = query(hive, key_path, value_name);
        if (!value) return value.error();
        return registry::value_as_string(value.value());
    } catch (...) {
        std::error_code error = make_generic_error(std::errc::not_enough_memory);
        // A string_view need not end in a null, so each text is passed with its length.
        self_log(error, ETW_SELF_LOG_SITE(431, L"[etw] failed to read registry key (%d) '%.*ls':'%.*ls'"),
                 static_cast<int>(hive), static_cast<int>(key_path.size()), key_path.data(),
                 static_cast<int>(value_name.size()), value_name.data());
        return error;
    }
}

void create_settings_key(std::uint8_t hive, std::wstring_view key_path, bool is_volatile) noexcept {
    // The root needs the right to create subkeys here; plain query access is enough for the other
    // helpers.
    auto root = open_settings_root(platform::KEY_QUERY_VALUE | platform::KEY_CREATE_SUB_KEY, hive);
    std::error_code error = root.error();
    if (root) {
        auto created = registry::create_key_path(
            root.value().get(),
            options_of(platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE, is_volatile ? platform::REG_OPTION_VOLATILE : 0),
            key_path.data(), key_path.size());
        if (created) {
            // A key that was already there counts as success and leaves no log line.
            if (created.value().disposition == platform::REG_CREATED_NEW_KEY) {
                self_log({}, ETW_SELF_LOG_SITE(468, L"[etw] created global settings registry key '%.*ls'"),
                         static_cast<int>(key_path.size()), key_path.data());
            }
            return;
        }
        error = created.error();
    }
    self_log(error, ETW_SELF_LOG_SITE(474, L"[etw] failed to create global settings registry key '%.*ls'"),
             static_cast<int>(key_path.size()), key_path.data());
}

std::error_code write_settings_qword(std::uint8_t hive, std::wstring_view key_path, std::wstring_view value_name,
                                     std::int64_t value) noexcept {
    // This opens and does not create: if the key is missing, the open error is returned, so
    // create_settings_key has to run first.
    auto key = open_settings_key(hive, key_path, platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE);
    if (!key) return key.error();
    return registry::set_value(key.value().get(), value_name.data(), value_name.size(), platform::REG_QWORD, &value,
                               sizeof(value));
}

}  // namespace etw_logging::v1::settings_registry

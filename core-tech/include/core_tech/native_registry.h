#pragma once

// The registry through its native face: keys named by native paths ("\Registry\Machine\...",
// "\Registry\User\<SID>\..." or relative to an open root), NTSTATUS failures in the "ntstatus" category. Nothing here
// logs; callers decide.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core_tech/outcome.h"
#include "core_tech/unique_key.h"
#include "platform/native/UnicodeString.h"
#include "platform/registry/NtRegistry.h"

namespace core_tech::v1 {

// The counted form of a text; value_too_large (132) when the text is too long to count (more than 16,383 wide
// characters: the counted length is in bytes of 4-byte characters).
outcome<platform::UnicodeString> make_unicode_string(const wchar_t* text, std::size_t length) noexcept;

namespace registry {

struct key_options {
    std::uint32_t access = 0;      // key rights, with KEY_WOW64_64KEY / KEY_WOW64_32KEY for a particular view
    std::uint32_t options = 0;     // open/create options (REG_OPTION_VOLATILE ...)
    std::uint32_t attributes = 0;  // object attribute flags (OBJ_CASE_INSENSITIVE ...)
};

struct created_key {
    unique_key key;
    std::uint32_t disposition = 0;  // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY
};

inline constexpr std::uint32_t value_buffer_inline_bytes = 120;

// One partial-information record of a value: inline up to 120 bytes, in a heap block beyond. Move-only.
class value_buffer {
public:
    value_buffer() noexcept = default;
    value_buffer(value_buffer&& other) noexcept;
    value_buffer& operator=(value_buffer&& other) noexcept;
    value_buffer(const value_buffer&) = delete;
    value_buffer& operator=(const value_buffer&) = delete;
    ~value_buffer() = default;

    // Null only in an empty (moved-from or default) buffer.
    const platform::KeyValuePartialInformationRecord* record() const noexcept;
    const std::uint8_t* data() const noexcept;
    bool is_inline() const noexcept { return has_record_ && !heap_; }

    // Filled by query_value.
    std::uint8_t* inline_storage() noexcept { return inline_; }
    std::uint8_t* allocate(std::uint32_t bytes);
    void set_record_present() noexcept { has_record_ = true; }

private:
    alignas(8) std::uint8_t inline_[value_buffer_inline_bytes] = {};
    std::unique_ptr<std::uint8_t[]> heap_;
    bool has_record_ = false;
};

outcome<unique_key> open_key(key_handle root, key_options options, const wchar_t* path, std::size_t length) noexcept;
outcome<created_key> create_key(key_handle root, key_options options, const wchar_t* path,
                                std::size_t length) noexcept;
// create_key, making the missing keys of the path one by one when the first attempt fails.
outcome<created_key> create_key_path(key_handle root, key_options options, const wchar_t* path,
                                     std::size_t length) noexcept;
// "\Registry\User\<the process user's SID>".
outcome<unique_key> open_current_user_key(key_options options) noexcept;

outcome<value_buffer> query_value(key_handle key, const wchar_t* name, std::size_t length) noexcept;
// REG_SZ / REG_EXPAND_SZ data as wide text without its trailing NULs (the stored UTF-16 decoded): bad_message for
// an empty buffer, wrong_protocol_type for other types.
outcome<std::wstring> value_as_string(const value_buffer& buffer) noexcept;
outcome<std::uint32_t> value_as_dword(const value_buffer& buffer) noexcept;
// The first min(DataLength, 8) bytes, little-endian; the buffer must hold a record.
std::uint64_t value_as_integer(const value_buffer& buffer) noexcept;

// REG_SZ / REG_EXPAND_SZ data is wide text (size in bytes of wchar_t) and is stored as UTF-16 with exactly the
// terminator it needs; other types are written as given.
std::error_code set_value(key_handle key, const wchar_t* name, std::size_t length, std::uint32_t type,
                          const void* data, std::uint32_t size) noexcept;

// Deletes the key and everything below it; the handle needs DELETE and enumerate rights, and `options` open the
// subkeys. A key that cannot be deleted is not visited again; the result is then the given key's failure.
std::error_code delete_key_tree(key_handle key, key_options options) noexcept;

// Throws the root's error as std::system_error when the root holds one.
outcome<value_buffer> query_subkey_value(const outcome<unique_key>& root, std::wstring_view subkey,
                                         std::wstring_view value_name, key_options options);
outcome<std::wstring> read_subkey_string(const outcome<unique_key>& root, std::wstring_view subkey,
                                         std::wstring_view value_name, key_options options) noexcept;
outcome<std::wstring> read_machine_string(std::wstring_view subkey, std::wstring_view value_name) noexcept;

}  // namespace registry
}  // namespace core_tech::v1

#pragma once

// Signatures of the registry entries of the dynamic API table: the platform's native registry face
// (platform/registry/NtRegistry.h). Key handles are the registry store's handles, closed by the registry copy's
// NtClose.
#include "core_tech/dynamic_api.h"
#include "platform/registry/NtRegistry.h"

namespace core_tech::v1::detail {

using nt_open_key_ex_fn = platform::NTSTATUS (*)(platform::HKEY* key, platform::ACCESS_MASK access,
                                                 const platform::KeyObjectAttributes* attributes,
                                                 std::uint32_t open_options);
using nt_create_key_fn = platform::NTSTATUS (*)(platform::HKEY* key, platform::ACCESS_MASK access,
                                                const platform::KeyObjectAttributes* attributes,
                                                std::uint32_t title_index, const platform::UnicodeString* class_name,
                                                std::uint32_t create_options, std::uint32_t* disposition);
using nt_query_key_fn = platform::NTSTATUS (*)(platform::HKEY key, std::uint32_t information_class, void* information,
                                               std::uint32_t length, std::uint32_t* result_length);
using nt_query_value_key_fn = platform::NTSTATUS (*)(platform::HKEY key, const platform::UnicodeString* value_name,
                                                     std::uint32_t information_class, void* information,
                                                     std::uint32_t length, std::uint32_t* result_length);
using nt_set_value_key_fn = platform::NTSTATUS (*)(platform::HKEY key, const platform::UnicodeString* value_name,
                                                   std::uint32_t title_index, std::uint32_t type, const void* data,
                                                   std::uint32_t data_size);
using nt_delete_value_key_fn = platform::NTSTATUS (*)(platform::HKEY key, const platform::UnicodeString* value_name);
using nt_delete_key_fn = platform::NTSTATUS (*)(platform::HKEY key);
using nt_enumerate_key_fn = platform::NTSTATUS (*)(platform::HKEY key, std::uint32_t index,
                                                   std::uint32_t information_class, void* information,
                                                   std::uint32_t length, std::uint32_t* result_length);
using nt_enumerate_value_key_fn = nt_enumerate_key_fn;
using nt_rename_key_fn = platform::NTSTATUS (*)(platform::HKEY key, const platform::UnicodeString* new_name);
using nt_close_key_fn = platform::NTSTATUS (*)(platform::HKEY key);

template <>
struct api_signature<api_id::NtOpenKeyEx> {
    using type = nt_open_key_ex_fn;
};
template <>
struct api_signature<api_id::NtCreateKey> {
    using type = nt_create_key_fn;
};
template <>
struct api_signature<api_id::NtQueryKey> {
    using type = nt_query_key_fn;
};
template <>
struct api_signature<api_id::NtQueryValueKey> {
    using type = nt_query_value_key_fn;
};
template <>
struct api_signature<api_id::NtSetValueKey> {
    using type = nt_set_value_key_fn;
};
template <>
struct api_signature<api_id::NtDeleteValueKey> {
    using type = nt_delete_value_key_fn;
};
template <>
struct api_signature<api_id::NtDeleteKey> {
    using type = nt_delete_key_fn;
};
template <>
struct api_signature<api_id::NtEnumerateKey> {
    using type = nt_enumerate_key_fn;
};
template <>
struct api_signature<api_id::NtEnumerateValueKey> {
    using type = nt_enumerate_value_key_fn;
};
template <>
struct api_signature<api_id::NtRenameKey> {
    using type = nt_rename_key_fn;
};

// The platform's registry functions by export name (ntdll); null for names that are not registry entries and for
// NtNotifyChangeMultipleKeys, which the platform does not offer.
api_proc native_registry_entry(const char* name) noexcept;
// The registry copy's NtClose: key handles live in the registry store's handle table, not among descriptors.
api_entry registry_close_entry() noexcept;

// Typed access to the registry copy of the table.
template <typename Fn>
Fn registry_function(const api_entry& entry) noexcept {
    return reinterpret_cast<Fn>(entry.function);
}

}  // namespace core_tech::v1::detail

#include "core_tech/registry_api.h"

#include <cstring>

namespace core_tech::v1::detail {
namespace {

template <api_id Id>
api_proc typed(typename api_signature<Id>::type function) noexcept {
    return reinterpret_cast<api_proc>(function);
}

}  // namespace

api_proc native_registry_entry(const char* name) noexcept {
    if (std::strcmp(name, "NtOpenKeyEx") == 0) return typed<api_id::NtOpenKeyEx>(&platform::NtOpenKeyEx);
    if (std::strcmp(name, "NtCreateKey") == 0) return typed<api_id::NtCreateKey>(&platform::NtCreateKey);
    if (std::strcmp(name, "NtQueryKey") == 0) return typed<api_id::NtQueryKey>(&platform::NtQueryKey);
    if (std::strcmp(name, "NtQueryValueKey") == 0) return typed<api_id::NtQueryValueKey>(&platform::NtQueryValueKey);
    if (std::strcmp(name, "NtSetValueKey") == 0) return typed<api_id::NtSetValueKey>(&platform::NtSetValueKey);
    if (std::strcmp(name, "NtDeleteValueKey") == 0) {
        return typed<api_id::NtDeleteValueKey>(&platform::NtDeleteValueKey);
    }
    if (std::strcmp(name, "NtDeleteKey") == 0) return typed<api_id::NtDeleteKey>(&platform::NtDeleteKey);
    if (std::strcmp(name, "NtEnumerateKey") == 0) return typed<api_id::NtEnumerateKey>(&platform::NtEnumerateKey);
    if (std::strcmp(name, "NtEnumerateValueKey") == 0) {
        return typed<api_id::NtEnumerateValueKey>(&platform::NtEnumerateValueKey);
    }
    if (std::strcmp(name, "NtRenameKey") == 0) return typed<api_id::NtRenameKey>(&platform::NtRenameKey);
    return nullptr;
}

api_entry registry_close_entry() noexcept {
    return {reinterpret_cast<api_proc>(static_cast<nt_close_key_fn>(&platform::NtCloseKey)), "NtClose"};
}

}  // namespace core_tech::v1::detail

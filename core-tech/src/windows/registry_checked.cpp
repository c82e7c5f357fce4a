/*
 * Reads a string value from a key outcome, throwing if the key itself failed to open but returning
 * a failed query as an error.
 */
#include "core_tech/registry_checked.h"

#include <cwchar>

namespace core_tech::v1::registry {

outcome<std::wstring> read_string_value_checked(const outcome<unique_key>& key, const wchar_t* name) {
    if (!key) throw_outcome_error(key.error_record());
    const wchar_t* value_name = name != nullptr ? name : L"";
    auto value = query_value(key->get(), value_name, std::wcslen(value_name));
    if (!value) return value.error_record();
    return value_as_string(*value);
}

}  // namespace core_tech::v1::registry

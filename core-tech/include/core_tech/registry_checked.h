#pragma once

#include "core_tech/native_registry.h"
#include "core_tech/outcome.h"

#include <string>

namespace core_tech::v1::registry {

// A REG_SZ or REG_EXPAND_SZ value as text without its trailing NULs (not expanded). A key outcome that holds an
// error is thrown as std::system_error; a missing value record is generic bad_message, another type generic
// wrong_protocol_type.
outcome<std::wstring> read_string_value_checked(const outcome<unique_key>& key, const wchar_t* name);

}  // namespace core_tech::v1::registry

#pragma once

#include "core_tech/generic_buffer.h"
#include "core_tech/outcome.h"

#include <string_view>

namespace core_tech::v1 {

// The kernel's name of an object's type: at most 31 characters, NUL-terminated, non-ASCII shown as blanks.
struct object_type_name {
    char text[32];
};

outcome<object_type_name> query_object_type_name(int handle) noexcept;

// The object's own name (for a file, its path), as a view into `buffer`; valid until the buffer grows or dies.
outcome<std::wstring_view> query_object_name(int handle, generic_buffer_wrapper& buffer) noexcept;

}  // namespace core_tech::v1

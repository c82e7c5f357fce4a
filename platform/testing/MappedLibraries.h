#pragma once

#include <string_view>

namespace platform::testing {

// Whether this process has a library mapped whose file name starts with `prefix` ("libcurl.so" finds
// /usr/lib/.../libcurl.so.4). Tests that check a library is only loaded when needed run in processes of their own.
bool IsLibraryMapped(std::string_view prefix);

}  // namespace platform::testing

#pragma once

#include <cstdint>

namespace core_tech::v1 {

// Where an error is reported. The leading fields have the layout of a log site, so that the report writer can pass
// a copy of them, with its own format filled in, to the log call.
struct error_location {
    const wchar_t* format = nullptr;  // always null here: the writer puts its own format in a copy
    const char* source_file = nullptr;
    const char* function = nullptr;  // null or empty
    std::int32_t line = 0;
};

}  // namespace core_tech::v1

// Any text as a WQL query: no crash, and a query that parses names a class and, when it has a list, no empty name.
#include "platform/wmi/WqlQuery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
    const auto query = platform::ParseWqlQuery(text);
    if (query) {
        if (query->className.empty()) std::abort();
        for (const auto& property : query->properties) {
            if (property.empty()) std::abort();
        }
        if (query->where && query->where->property.empty()) std::abort();
    }
    return 0;
}

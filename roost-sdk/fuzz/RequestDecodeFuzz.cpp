// Requests as a settings service decodes them: type, data and header texts split from one input.
#include "roost-sdk/ctp/message_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

using namespace ctp::detail;

// The first byte gives the length of the type text and the second is skipped; units start at byte
// 2, low byte first. Each cut is clamped to what is left: a length of 200 with 5 units makes all 5
// the type and leaves header and payload empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t type_units = data[0];
    std::wstring units;
    for (std::size_t i = 2; i + 1 < size; i += 2) units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const std::wstring_view all(units);
    const std::wstring_view type = all.substr(0, std::min(type_units, all.size()));
    const std::wstring_view rest = all.substr(type.size());
    const std::wstring_view header = rest.substr(0, std::min<std::size_t>(20, rest.size()));
    const std::wstring_view payload = rest.substr(header.size());
    try {
        (void)decode_request(std::wstring(L"framework.client.set_setting:") + std::wstring(type), payload, header);
    } catch (const std::system_error&) {
    }
    // Without the fixed prefix, the input alone decides the type.
    try {
        (void)decode_request(type, payload, header);
    } catch (const std::system_error&) {
    }
    return 0;
}

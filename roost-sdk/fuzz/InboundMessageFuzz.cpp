// What the service sends to the client: the type text, the header, the size and the pair and named-value lists.
// The first byte picks the kind; the rest is the data text, two bytes to a character.
#include "roost-sdk/ctp/message_format.h"

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

using namespace ctp::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::uint8_t kind = data[0];
    std::wstring units;
    for (std::size_t i = 1; i + 1 < size; i += 2) units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    try {
        (void)check_type(units, L"framework.response.signal");
    } catch (const std::system_error&) {
    }
    try {
        std::vector<std::uint8_t> bytes;
        if (!bstr_bytes(units, bytes)) return 0;
        const message_header header = check_header(bytes);
        const auto payload = check_size(header, bytes);
        if (kind % 2 == 0) {
            (void)read_pair_list(payload);
        } else {
            (void)read_named_values(payload);
        }
    } catch (const std::system_error&) {
    }
    // The lists read straight from the bytes as well, without a header in front.
    try {
        const std::span<const std::uint8_t> raw(data + 1, size - 1);
        if (kind % 2 == 0) {
            (void)read_pair_list(raw);
        } else {
            (void)read_named_values(raw);
        }
    } catch (const std::system_error&) {
    }
    return 0;
}

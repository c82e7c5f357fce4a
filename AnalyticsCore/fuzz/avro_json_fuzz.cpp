// Feeds arbitrary bytes, read as UTF-8, to the Avro serialiser as a request body. Beyond "no crash", a body either
// fails with the serialiser's error or becomes a wire body with the 5-byte header and at least the array's two
// count bytes.
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring body = platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    Orlix::Analytics::avro_serializer serializer(L"prod", 0, [] { return std::chrono::system_clock::time_point{}; });
    try {
        const std::vector<std::uint8_t> wire = serializer.serialize(body);
        if (wire.size() < 7 || wire[0] != 0x00 || wire[1] != 0x00 || wire[2] != 0x01 || wire[3] != 0x89 ||
            wire[4] != 0xCA || wire.back() != 0x00) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}

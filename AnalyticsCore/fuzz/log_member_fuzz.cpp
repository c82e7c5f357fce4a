// Feeds arbitrary text, read as UTF-8 and split at the first NUL byte into an id and a data text, to the automation
// log's record formatter. Every line must be one byte per character below 256, without a line break.
#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Orlix::Analytics::CAnalyticsLoggerHelper;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\0');
    const std::wstring id = platform::Utf8ToWide(text.substr(0, split));
    const std::wstring payload =
        split == std::string::npos ? std::wstring() : platform::Utf8ToWide(text.substr(split + 1));
    CAnalyticsLoggerHelper helper;
    for (std::int32_t type = 0; type < 3; ++type) {
        const std::string line =
            CAnalyticsLoggerHelper::ToLatin1Bytes(helper.FormatRecord(id, payload, type, {id}, type, payload));
        if (line.empty() || line.front() != '{' || line.back() != '}' || line.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}

// Splitting a command line, joining the pieces and splitting again must give the same pieces.
#include "platform/commandline/CommandLine.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (data == nullptr) return 0;
    const std::wstring text = platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::wstring> first = platform::SplitCommandLine(text);
    if (first.empty()) std::abort();
    const std::wstring joined = platform::JoinCommandLine(first);
    const std::vector<std::wstring> second = platform::SplitCommandLine(joined);
    if (second != first) std::abort();
    return 0;
}

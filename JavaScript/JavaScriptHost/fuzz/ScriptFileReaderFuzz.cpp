// Any bytes as a script file. Beyond "no crash": the text read is exactly the UTF-8 decoding of the bytes before the
// first NUL. The file lives in a private machine root.
#include "JavaScript/JavaScriptHost/FileUtility.h"
#include "platform/testing/FuzzMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    const auto path = platform::testing::FuzzMachineRoot::Write("script.js", std::span<const std::uint8_t>(data, size));
    const std::wstring text = Corvane::Script::ReadScriptFile(path.wstring().c_str());
    const auto* bytes = reinterpret_cast<const char*>(data);
    const std::size_t beforeNul = static_cast<std::size_t>(std::find(bytes, bytes + size, '\0') - bytes);
    if (text != platform::Utf8ToWide(std::string(bytes, beforeNul))) std::abort();
    return 0;
}

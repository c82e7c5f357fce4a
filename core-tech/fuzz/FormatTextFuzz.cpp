// Narrow text of any bytes through the formatter's "%hs" and "%.*hs" and back through "%ls" and the UTF-8
// conversion of the API table: the formatter must agree with the platform's conversions and never read past the
// counted text.
#include "core_tech/format.h"
#include "platform/core/UnicodeToUtf8.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::wstring expected = platform::Utf8ToWide(text);

    // Counted: the fuzzer's buffer has no terminator, so any read past `size` is caught by the sanitizer.
    const std::wstring counted = core_tech::v1::format_wide(L"%.*hs", static_cast<int>(size), text.data());
    const std::size_t nul = text.find('\0');
    const std::wstring expected_counted = platform::Utf8ToWide(text.substr(0, nul));
    if (counted != expected_counted) std::abort();

    const std::string terminated(text.substr(0, nul));
    if (core_tech::v1::format_wide(L"%hs", terminated.c_str()) != expected_counted) std::abort();

    // Wide text back to UTF-8: the formatter and the API table's conversion agree with the platform's encoder
    // wherever the text has no lone surrogates (the table's conversion replaces those).
    const std::string narrow = core_tech::v1::format_narrow("%ls", expected.c_str());
    if (narrow != platform::WideToUtf8(expected.substr(0, expected.find(L'\0')))) std::abort();

    std::uint32_t measured = 0;
    const auto bytes = static_cast<std::uint32_t>(expected.size() * sizeof(wchar_t));
    const platform::NTSTATUS status = platform::RtlUnicodeToUTF8N(nullptr, 0, &measured, expected.data(), bytes);
    if (status != platform::STATUS_SUCCESS && status != platform::STATUS_SOME_NOT_MAPPED) std::abort();
    std::vector<char> out(measured + 1);
    std::uint32_t written = 0;
    if (platform::RtlUnicodeToUTF8N(out.data(), measured, &written, expected.data(), bytes) != status) std::abort();
    if (written != measured) std::abort();
    if (status == platform::STATUS_SUCCESS && std::string(out.data(), written) != platform::WideToUtf8(expected)) {
        std::abort();
    }
    return 0;
}

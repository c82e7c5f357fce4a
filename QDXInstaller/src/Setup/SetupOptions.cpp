/*
 * Reads the setup program's own switches from its argument list. CommandLineParser splits out the
 * options, and ReadUnsigned turns the text given with "wait" into milliseconds. A timeout that
 * cannot be read is logged and leaves `waitTimeout` at 0, so the wait still happens, without a
 * limit.
 */
#include "QDXInstaller/src/Setup/SetupOptions.h"

#include "InstallCore/src/Utility/CommandLineParser.h"
#include "Integration/core_log.h"

#include <cwctype>
#include <optional>

namespace Installer {
namespace {

// std::stoul's reading: leading blanks and a sign accepted, digits up to the first other character; a negative
// number wraps. Nothing when no digit can be read or the value leaves 32 bits.
std::optional<std::uint32_t> ReadUnsigned(const std::wstring& text, const char*& problem) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(text[at])) ++at;
    bool negative = false;
    // The index moves past either sign, but just '-' sets `negative`.
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    const std::size_t digits = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
        value = value * 10 + static_cast<std::uint64_t>(text[at++] - L'0');
        // Tested after each digit: `value` is at most 32 bits before the multiplication, so the
        // 64-bit sum cannot overflow however long the text is. 4294967295 passes, 4294967296 does
        // not.
        if (value > 0xFFFFFFFFull) {
            problem = "stoul";
            return std::nullopt;
        }
    }
    // No digit was consumed, as with "abc" or a lone "-". Text after the digits is no error:
    // "12abc" gives 12.
    if (at == digits) {
        problem = "stoul";
        return std::nullopt;
    }
    const auto number = static_cast<std::uint32_t>(value);
    // Unsigned subtraction wraps by definition: "-5" becomes 4294967291.
    return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

}  // namespace

SetupOptions::SetupOptions(const std::vector<std::wstring>& arguments) {
    InstallCore::CommandLineParser parser({{L"migration", nullptr}, {L"wait", nullptr}});
    parser.Parse(arguments);
    migration = parser.HasOption(L"migration");
    wait = parser.HasOption(L"wait");
    const std::wstring value = parser.GetValue(L"wait");
    if (wait && !value.empty()) {
        const char* problem = "";
        if (const std::optional<std::uint32_t> number = ReadUnsigned(value, problem)) {
            waitTimeout = *number;
        } else {
            CORE_LOG(6, L"Invalid wait timeout: %ls. Parse error: %hs", value.c_str(), problem);
        }
    }
}

}  // namespace Installer

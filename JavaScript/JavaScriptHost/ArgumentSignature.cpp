/*
 * Checks the arguments of a script call against a table of type entries, then reads strings and
 * values out of them. The helpers below check first and index argv afterwards, so a mismatch
 * leaves by exception before an argument is touched.
 */
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"

#include <stdexcept>

namespace Corvane::Script {
namespace {

[[noreturn]] void ThrowArgumentError(std::uint32_t argc) {
    throw std::logic_error("Incorrect number of parameters or invalid types. Number of parameters passed: " +
                           std::to_string(argc));
}

}  // namespace

std::uint32_t CheckArguments(const std::uint32_t* table, std::size_t tableLength, std::uint32_t argc,
                             const ScriptVariable* argv) {
    // Count and pointer must agree, so the loop never indexes a null argv.
    if ((argc != 0 && argv == nullptr) || (argc == 0 && argv != nullptr)) ThrowArgumentError(argc);
    for (std::size_t i = 0; i < tableLength; ++i) {
        const std::uint32_t entry = table[i];
        if (i == argc) {
            // Only the first entry left unmatched decides.
            if ((entry & kArgOptional) != 0) return static_cast<std::uint32_t>(i);
            ThrowArgumentError(argc);
        }
        // An optional argument that is present must still have the right type: only a top byte of
        // 0xFF skips the comparison, not 0x01.
        if ((entry & 0xFF000000u) != kArgAny && (entry & 0x00FFFFFFu) != argv[i].type) ThrowArgumentError(argc);
    }
    return static_cast<std::uint32_t>(tableLength);
}

const wchar_t* GetStringArgumentPointer(std::uint32_t argc, const ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString};
    CheckArguments(kTable, argc, argv);
    return argv[0].value.bstrVal;
}

std::wstring GetStringArgument(std::uint32_t argc, const ScriptVariable* argv) {
    const wchar_t* text = GetStringArgumentPointer(argc, argv);
    // The stored length is used, so text after an embedded null character is kept.
    return text == nullptr ? std::wstring() : std::wstring(text, platform::SysStringLen(argv[0].value.bstrVal));
}

const wchar_t* GetNameValueArguments(std::uint32_t argc, const ScriptVariable* argv, ScriptVariable& value) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgAny};
    const std::uint32_t matched = CheckArguments(kTable, argc, argv);
    // With one argument matched is 1 and the caller's value stays as it was.
    if (matched > 1) value = argv[1];
    return argv[0].value.bstrVal;
}

}  // namespace Corvane::Script

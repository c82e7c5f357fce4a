// Feeds arbitrary bytes to the receiving side of the installer pipe: the text of a message as both ends decode it,
// and, for a page-function call, its JSON payload. Beyond "no crash": a decoded text without NULs, built into a
// message again, decodes to itself, a payload that parses gives its name and parameters, and the compact reading of
// a call agrees with the document's.
#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using InstallCore::ProxyMessage;
    const InstallCore::MoveVector<unsigned char> bytes(data, data + size);
    const std::wstring text = ProxyMessage::DecodeText(bytes);
    if (!bytes.empty() && bytes.front() == ProxyMessage::kInvokeScriptAsync) {
        InstallCore::ScriptCommandPayload payload;
        const bool parsed = payload.Parse(text);
        if (parsed) {
            payload.GetFunctionName();
            payload.GetParameters();
        }
        // The compact reading takes only what the document reads alike.
        std::wstring function;
        std::vector<std::wstring> parameters;
        const std::string_view utf8(reinterpret_cast<const char*>(data) + 1, size - 1);
        if (InstallCore::ScriptCommandPayload::ReadCompact(utf8, function, parameters) &&
            (!parsed || payload.GetFunctionName() != function || payload.GetParameters() != parameters)) {
            std::abort();
        }
    }
    bool plain = text.find(L'\0') == std::wstring::npos;
    for (const wchar_t c : text) plain = plain && c < 0x80;
    if (plain) {
        const ProxyMessage again =
            ProxyMessage::Build(ProxyMessage::kScriptNotify, text, ProxyMessage::Direction::ToInstaller);
        if (ProxyMessage::DecodeText(again.bytes) != text) std::abort();
    }
    return 0;
}

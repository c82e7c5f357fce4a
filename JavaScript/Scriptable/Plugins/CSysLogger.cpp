/*
 * Turns a severity name and a text into one syslog datagram. Log looks the name up in kSeverities,
 * and SendWithPrefix puts the priority in front of the redacted UTF-8 text and passes it to
 * sender_.
 */
#include "JavaScript/Scriptable/Plugins/CSysLogger.h"

#include "core_tech/redaction.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <array>

namespace Corvane::Script {

namespace {

struct Severity {
    const wchar_t* name;
    const char* prefix;
};

// The syslog priority is facility times 8 plus severity. All entries use facility 16 (local0), so
// error, severity 3, is 16 * 8 + 3 = 131. Each prefix must keep to kPrefixLength characters.
constexpr std::array<Severity, 8> kSeverities = {{
    {L"emerg", "<128>"},
    {L"alert", "<129>"},
    {L"critical", "<130>"},
    {L"error", "<131>"},
    {L"warn", "<132>"},
    {L"notice", "<133>"},
    {L"info", "<134>"},
    {L"debug", "<135>"},
}};
constexpr std::size_t kPrefixLength = 5;

// Only text is folded, so the names in the table must be lower case. Both strings must end
// together: "warning" does not match "warn".
bool EqualsIgnoringCase(const std::wstring& text, const wchar_t* name) {
    std::size_t i = 0;
    for (; i < text.size() && name[i] != L'\0'; ++i) {
        if (platform::FoldAscii(text[i]) != name[i]) return false;
    }
    return i == text.size() && name[i] == L'\0';
}

}  // namespace

CSysLogger::~CSysLogger() = default;

bool CSysLogger::Log(const std::wstring& type, const std::wstring& text) {
    for (const Severity& severity : kSeverities) {
        if (EqualsIgnoringCase(type, severity.name)) {
            SendWithPrefix(text, severity.prefix, kPrefixLength);
            return true;
        }
    }
    // This nested call goes no deeper, because "error" is in the table.
    Log(L"error", L"Invalid Message type: '" + type + L"' - message dropped");
    return false;
}

bool CSysLogger::SendWithPrefix(const std::wstring& text, const char* prefix, std::size_t length) {
    std::string datagram(prefix, length);
    // The local logger's files are read by others too: no password a script put in a URL goes there.
    datagram += platform::WideToUtf8(core_tech::v1::loggable_text(text));
    return sender_.Send(datagram);
}

}  // namespace Corvane::Script

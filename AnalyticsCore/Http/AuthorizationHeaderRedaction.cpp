/*
 * Copies a header block line by line, replacing the value of lines that carry credentials and
 * keeping the others exactly, line ends included. Names are matched without regard to ASCII case
 * and after leading blanks, so "  AUTHORIZATION: x" is caught too.
 */
#include "AnalyticsCore/Http/AuthorizationHeaderRedaction.h"

#include "core_tech/redaction.h"
#include "platform/text/AsciiText.h"

namespace Orlix {
namespace {

bool StartsWithNoCase(const std::wstring& text, std::size_t at, const std::wstring& prefix) {
    // Callers keep at within the text, so the subtraction cannot wrap.
    if (text.size() - at < prefix.size()) return false;
    return platform::EqualsIgnoringAsciiCase(std::wstring_view(text).substr(at, prefix.size()), prefix);
}

}  // namespace

std::wstring RedactAuthorizationHeaders(const std::wstring& headers) {
    std::wstring result;
    std::size_t start = 0;
    while (start <= headers.size()) {
        std::size_t end = headers.find(L'\n', start);
        // The line feed belongs to the line; a last line without one ends at the end of the text.
        const std::size_t lineEnd = end == std::wstring::npos ? headers.size() : end + 1;
        std::size_t at = start;
        while (at < lineEnd && (headers[at] == L' ' || headers[at] == L'\t')) ++at;
        const bool secret = StartsWithNoCase(headers, at, L"authorization:") ||
                            StartsWithNoCase(headers, at, L"proxy-authorization:");
        if (secret) {
            const std::size_t colon = headers.find(L':', at);
            result.append(headers, start, colon + 1 - start);
            result += L' ';
            result += core_tech::v1::redacted_text;
            // The original line end went with the value, so the same kind is put back.
            if (end != std::wstring::npos) result += (end > 0 && headers[end - 1] == L'\r') ? L"\r\n" : L"\n";
        } else {
            result.append(headers, start, lineEnd - start);
        }
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace Orlix

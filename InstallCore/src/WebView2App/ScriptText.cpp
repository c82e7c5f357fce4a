/*
 * Turns UTF-8 text into a quoted JavaScript literal in one pass over its bytes, escaping what
 * could end the string, the line or a surrounding script element.
 */
#include "InstallCore/src/WebView2App/ScriptText.h"

#include <cstdio>

namespace InstallCore {

std::string ToScriptStringLiteral(const std::string& text) {
    std::string literal = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': literal += "\\\""; break;
            case '\\': literal += "\\\\"; break;
            case '\n': literal += "\\n"; break;
            case '\r': literal += "\\r"; break;
            case '\t': literal += "\\t"; break;
            case '<': literal += "\\u003c"; break;  // never closes a script element
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    literal += escape;
                } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 end a line in older script parsers.
                    literal += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    // The separator takes three bytes, such as e2 80 a8; two are skipped here and
                    // the loop's own step passes the third.
                    i += 2;
                } else {
                    // Other bytes, including the rest of multi-byte UTF-8 characters, are copied
                    // unchanged.
                    literal += static_cast<char>(c);
                }
        }
    }
    literal += "\"";
    return literal;
}

}  // namespace InstallCore

#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"
#include "InstallCore/src/Utility/JSONParser.h"

#include <string>
#include <string_view>
#include <vector>

namespace InstallCore {

// The text of a page-function call on the pipe: {"function": name, "params": [text, ...]}, serialised compactly.
// "params" appears with the first argument, so a call without arguments has "function" only.
class ScriptCommandPayload : public JSONParser {
public:
    ScriptCommandPayload() = default;
    ScriptCommandPayload(const std::wstring& function, const wchar_t* const* arguments, unsigned count);

    // The function name; empty, with a logged line, when the member is missing.
    std::wstring GetFunctionName() const;
    // The arguments; empty, with a logged line, when the member is missing or not an array of strings.
    std::vector<std::wstring> GetParameters() const;

    // Every call crosses the pipe, so both ends have a way that skips the document. Appends, in UTF-8, the text
    // ScriptCommandPayload(function, arguments, count).ToString() gives (a null function or argument is empty).
    static void AppendUtf8(const wchar_t* function, const wchar_t* const* arguments, unsigned count,
                           MoveVector<unsigned char>& bytes);
    // Reads a call with arguments in the compact form written above, from the UTF-8 text of a received message
    // (the bytes after its kind): true with the name and arguments that Parse of ProxyMessage::DecodeText followed
    // by GetFunctionName and GetParameters would give, without a log line. False, with the results unspecified, for
    // any text it does not take (no "params", whitespace, other members, a \u0000 or surrogate escape, anything
    // ill-formed): the document then decides, and logs.
    static bool ReadCompact(std::string_view text, std::wstring& function, std::vector<std::wstring>& parameters);
};

}  // namespace InstallCore

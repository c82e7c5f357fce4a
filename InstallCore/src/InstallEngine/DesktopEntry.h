#pragma once

#include <string>
#include <vector>

namespace InstallCore {

// A freedesktop desktop entry of type Application: what a shortcut is here.
// Every value is escaped by the format's own rules, so no text can end its line or add a key; the program and
// its arguments are each quoted in Exec, so no argument can become another one or a field code.
struct DesktopEntry {
    std::string name;
    std::string comment;
    std::string program;                 // absolute path
    std::vector<std::string> arguments;
    std::string workingFolder;
    std::string icon;
    std::string appId;                   // empty: no window class and no id key

    // The id as given, beside StartupWMClass.
    static constexpr const char* kAppIdKey = "X-Corvane-AppUserModelID";

    // The file's whole text (UTF-8).
    std::string Text() const;

    // One Exec argument: always quoted, with '"', '`', '$' and '\' escaped inside the quotes and '%' doubled.
    static std::string QuoteExecArgument(const std::string& argument);
    // A string value: '\', newline, tab and carriage return as their escape sequences.
    static std::string EscapeValue(const std::string& value);
};

}  // namespace InstallCore

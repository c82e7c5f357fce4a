/*
 * Renders a shortcut's fields as desktop entry text, one key per line. Text quotes the program and
 * each argument for Exec first and then escapes the whole line as a value, so the two helpers
 * apply in that order. Empty optional fields leave their key out.
 */
#include "InstallCore/src/InstallEngine/DesktopEntry.h"

namespace InstallCore {

// An argument 50% becomes "50%%", since a single percent sign would start a field code.
std::string DesktopEntry::QuoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::string DesktopEntry::EscapeValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::string DesktopEntry::Text() const {
    std::string exec = QuoteExecArgument(program);
    for (const std::string& argument : arguments) exec += " " + QuoteExecArgument(argument);
    // No Version key (it is optional): the entry uses no key newer than 1.0, and validators of older releases
    // refuse "1.5".
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + EscapeValue(name) + "\n";
    if (!comment.empty()) text += "Comment=" + EscapeValue(comment) + "\n";
    // Exec passes through both layers: one backslash in an argument becomes two by quoting and
    // four by escaping. A reader undoes them in reverse, so dropping either layer would change the
    // argument.
    text += "Exec=" + EscapeValue(exec) + "\n";
    if (!workingFolder.empty()) text += "Path=" + EscapeValue(workingFolder) + "\n";
    if (!icon.empty()) text += "Icon=" + EscapeValue(icon) + "\n";
    if (!appId.empty()) {
        text += "StartupWMClass=" + EscapeValue(appId) + "\n";
        text += std::string(kAppIdKey) + "=" + EscapeValue(appId) + "\n";
    }
    return text;
}

}  // namespace InstallCore

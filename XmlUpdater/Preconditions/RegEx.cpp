/*
 * Searches a UTF-8 text for a regular expression and reports every failure as "no match", so
 * callers need no exception handling for the expression. The length limit is applied before the
 * expression is compiled or run.
 */
#include "XmlUpdater/Preconditions/RegEx.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include <regex>

namespace XMLUpdater::v3::NSRegEx {

bool DoesMatch(const std::string& text, const std::string& pattern) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NSRegEx::DoesMatch";
    XMLUPDATER_LOG(4, kPreconditionLogSource, kFunction, L"regex: matching %S against %S", text.c_str(),
                   pattern.c_str());
    if (text.size() > kMaximumTextBytes) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"regex: text of %d bytes is too long to match",
                       static_cast<int>(text.size()));
        return false;
    }
    bool matched = false;
    try {
        // The expression works on single bytes, so a character that takes two bytes in UTF-8 needs
        // two dots to be covered.
        const std::regex expression(pattern, std::regex::ECMAScript | std::regex::icase);
        // A search, not a full match: the pattern "win1" is found in "my WIN10 box". A pattern
        // that must cover the whole text needs "^" and "$".
        matched = std::regex_search(text, expression);
    } catch (const std::regex_error& error) {
        // Both compiling and searching can throw this type, so the message may also stand for a
        // search that was given up.
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"regex: invalid expression %S: %S", pattern.c_str(),
                       error.what());
        return false;
    } catch (...) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"regex: matching %S against %S failed", text.c_str(),
                       pattern.c_str());
        return false;
    }
    if (matched) {
        XMLUPDATER_LOG(4, kPreconditionLogSource, kFunction, L"regex: matching %S against %S => Matched", text.c_str(),
                       pattern.c_str());
    } else {
        XMLUPDATER_LOG(4, kPreconditionLogSource, kFunction, L"regex: matching %S against %S => Not Matched",
                       text.c_str(), pattern.c_str());
    }
    return matched;
}

}  // namespace XMLUpdater::v3::NSRegEx

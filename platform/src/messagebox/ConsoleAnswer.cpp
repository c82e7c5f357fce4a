/*
 * Reads QDX_MESSAGE_BOX to tell whether message boxes go to the console and whether an answer is
 * preset. A preset name must match kButtons and also belong to the buttons ButtonsOf gives for the
 * style. The variable is read anew on each call.
 */
#include "ConsoleAnswer.h"

#include "platform/messagebox/MessageBox.h"
#include "platform/process/EnvironmentVariables.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::messagebox {
namespace {

constexpr std::string_view kConsole = "console";

struct Button {
    std::string_view name;
    int id;
};

constexpr Button kButtons[] = {
    {"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT}, {"retry", IDRETRY},
    {"ignore", IDIGNORE}, {"yes", IDYES},      {"no", IDNO},
};

// The mask drops the icon and default-button bits. An unlisted type gets a single OK.
std::vector<int> ButtonsOf(std::uint32_t style) {
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    default:
        return {IDOK};
    }
}

}  // namespace

bool ConsoleRequested() {
    const std::optional<std::string> mode = ReadEnvironmentVariable("QDX_MESSAGE_BOX");
    // The colon is required, so "consoles" does not match.
    return mode && (*mode == kConsole || mode->starts_with(std::string(kConsole) + ":"));
}

std::optional<int> ChosenConsoleAnswer(std::uint32_t style) {
    const std::optional<std::string> mode = ReadEnvironmentVariable("QDX_MESSAGE_BOX");
    if (!mode || !mode->starts_with(std::string(kConsole) + ":")) return std::nullopt;
    // Skips the 8 characters of "console:", so "console:yes" leaves "yes". The match is
    // case-sensitive.
    const std::string_view name = std::string_view(*mode).substr(kConsole.size() + 1);
    for (const Button& button : kButtons) {
        if (button.name != name) continue;
        for (const int id : ButtonsOf(style)) {
            // "console:yes" on an OK/Cancel box finds IDYES in the table but not among the box's
            // buttons, so the result is nullopt.
            if (id == button.id) return id;
        }
    }
    return std::nullopt;
}

}  // namespace platform::messagebox

/*
 * Shows a message box with GTK 3, bound at run time through dlopen and dlsym. ShowGtkDialog holds
 * a mutex, takes the function table from LoadGtk, builds and runs the dialog, and turns GTK's
 * response into a button id. A nullopt result means that no dialog was shown, so the caller can
 * answer in another way.
 */
#include "GtkDialog.h"

#include "ConsoleAnswer.h"
#include "platform/process/EnvironmentVariables.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <dlfcn.h>

#include "platform/messagebox/MessageBox.h"
#include "platform/text/TextEncoding.h"

namespace platform::messagebox {
namespace {

// GTK is loaded at run time from its absolute path: programs that never show a box do not pull in a toolkit, and
// a machine without one still gets the text on stderr.
constexpr const char* kGtkLibraries[] = {
    "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0", "/usr/lib/aarch64-linux-gnu/libgtk-3.so.0",
    "/usr/lib64/libgtk-3.so.0", "/usr/lib/libgtk-3.so.0"};

// These repeat the values of GTK's own enums, because its headers are not included. They must stay
// equal to GTK's binary interface.
constexpr int kMessageInfo = 0;
constexpr int kMessageWarning = 1;
constexpr int kMessageQuestion = 2;
constexpr int kMessageError = 3;
constexpr int kMessageOther = 4;
constexpr int kButtonsNone = 0;
constexpr int kTextDirectionLtr = 1;
constexpr int kTextDirectionRtl = 2;

// Each signature must agree with the C function bound to it, since the cast in Bind checks
// nothing. Widgets are passed as plain void pointers.
struct Gtk {
    int (*initCheck)(int*, char***) = nullptr;
    // The ellipsis is needed: calling a variadic function through a non-variadic pointer type is
    // undefined.
    void* (*messageDialogNew)(void*, int, int, int, const char*, ...) = nullptr;
    void (*windowSetTitle)(void*, const char*) = nullptr;
    void* (*dialogAddButton)(void*, const char*, int) = nullptr;
    void (*dialogSetDefaultResponse)(void*, int) = nullptr;
    int (*dialogRun)(void*) = nullptr;
    void (*widgetDestroy)(void*) = nullptr;
    void (*setDefaultDirection)(int) = nullptr;
    void (*windowSetKeepAbove)(void*, int) = nullptr;
    int (*eventsPending)() = nullptr;
    int (*mainIteration)() = nullptr;
};

// T is deduced from the field, so each symbol gets that field's pointer type.
template <typename T>
bool Bind(void* library, const char* name, T& function) {
    function = reinterpret_cast<T>(::dlsym(library, name));
    return function != nullptr;
}

// Loaded and initialised once; null when there is no display or no GTK.
const Gtk* LoadGtk() {
    // The first call settles the outcome for the whole process. A failure is not retried, even if
    // DISPLAY is set later.
    static std::once_flag once;
    static Gtk gtk;
    static bool ready = false;
    std::call_once(once, [] {
        if (ConsoleRequested()) return;
        const auto x11 = ReadEnvironmentVariable("DISPLAY");
        const auto wayland = ReadEnvironmentVariable("WAYLAND_DISPLAY");
        // An empty variable counts as unset. Testing this before dlopen keeps a process without a
        // display from loading the toolkit at all.
        if ((!x11 || x11->empty()) && (!wayland || wayland->empty())) return;
        void* library = nullptr;
        for (const char* path : kGtkLibraries) {
            library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
            if (library != nullptr) break;
        }
        if (library == nullptr) return;
        // The chain stops at the first missing symbol and leaves `ready` false, so a partly filled
        // table is never handed out.
        const bool bound = Bind(library, "gtk_init_check", gtk.initCheck) &&
                           Bind(library, "gtk_message_dialog_new", gtk.messageDialogNew) &&
                           Bind(library, "gtk_window_set_title", gtk.windowSetTitle) &&
                           Bind(library, "gtk_dialog_add_button", gtk.dialogAddButton) &&
                           Bind(library, "gtk_dialog_set_default_response", gtk.dialogSetDefaultResponse) &&
                           Bind(library, "gtk_dialog_run", gtk.dialogRun) &&
                           Bind(library, "gtk_widget_destroy", gtk.widgetDestroy) &&
                           Bind(library, "gtk_widget_set_default_direction", gtk.setDefaultDirection) &&
                           Bind(library, "gtk_window_set_keep_above", gtk.windowSetKeepAbove) &&
                           Bind(library, "gtk_events_pending", gtk.eventsPending) &&
                           Bind(library, "gtk_main_iteration", gtk.mainIteration);
        // The library stays loaded for the life of the process: GTK cannot be unloaded once initialised.
        ready = bound && gtk.initCheck(nullptr, nullptr) != 0;
    });
    return ready ? &gtk : nullptr;
}

struct Button {
    const char* label;
    int id;
};

// The ids for each style equal those in ConsoleAnswer.cpp, so a new style has to be added in both
// places.
std::vector<Button> ButtonsOf(std::uint32_t style) {
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{"OK", IDOK}, {"Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{"Abort", IDABORT}, {"Retry", IDRETRY}, {"Ignore", IDIGNORE}};
    case MB_YESNOCANCEL:
        return {{"Yes", IDYES}, {"No", IDNO}, {"Cancel", IDCANCEL}};
    case MB_YESNO:
        return {{"Yes", IDYES}, {"No", IDNO}};
    case MB_RETRYCANCEL:
        return {{"Retry", IDRETRY}, {"Cancel", IDCANCEL}};
    default:
        return {{"OK", IDOK}};
    }
}

int MessageTypeOf(std::uint32_t style) {
    // 0xF0 selects the icon bits: MB_YESNO with MB_ICONWARNING is 0x34, which leaves 0x30 and
    // gives the warning type.
    switch (style & 0xF0) {
    case MB_ICONERROR:
        return kMessageError;
    case MB_ICONQUESTION:
        return kMessageQuestion;
    case MB_ICONWARNING:
        return kMessageWarning;
    case MB_ICONINFORMATION:
        return kMessageInfo;
    default:
        return kMessageOther;
    }
}

}  // namespace

// Blocks the calling thread until the box is answered, and other callers wait on the mutex
// meanwhile.
std::optional<int> ShowGtkDialog(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
    static std::mutex lock;  // GTK is not thread-safe: one box at a time
    std::scoped_lock guard(lock);
    const Gtk* gtk = LoadGtk();
    if (gtk == nullptr) return std::nullopt;

    // The direction is a default for the whole process, so it is set both ways for each box.
    // Otherwise one right-to-left box would affect the next.
    gtk->setDefaultDirection((style & MB_RTLREADING) != 0 ? kTextDirectionRtl : kTextDirectionLtr);
    const std::string message = WideToUtf8(text);
    // The text is an argument, never the format.
    void* dialog = gtk->messageDialogNew(nullptr, 0, MessageTypeOf(style), kButtonsNone, "%s", message.c_str());
    if (dialog == nullptr) return std::nullopt;
    // The temporary string lives until the end of this full expression, which covers the call.
    gtk->windowSetTitle(dialog, WideToUtf8(caption).c_str());
    // The dialog was created without buttons so that each can carry its Windows id as the GTK
    // response, which dialogRun then returns directly.
    for (const Button& button : ButtonsOf(style)) gtk->dialogAddButton(dialog, button.label, button.id);
    const int defaultAnswer = DefaultMessageBoxAnswer(style);
    gtk->dialogSetDefaultResponse(dialog, defaultAnswer);
    if ((style & MB_SETFOREGROUND) != 0) gtk->windowSetKeepAbove(dialog, 1);
    const int response = gtk->dialogRun(dialog);
    // Destroying the dialog leaves events queued, and no main loop runs after this function. The
    // loop below handles them so that the window really disappears.
    gtk->widgetDestroy(dialog);
    while (gtk->eventsPending() != 0) gtk->mainIteration();
    // GTK's own responses are negative, such as -4 for a closed window, while the button ids are
    // positive.
    if (response > 0) return response;
    // Closed without a button: Cancel where the box has one, else its default answer.
    for (const Button& button : ButtonsOf(style)) {
        if (button.id == IDCANCEL) return IDCANCEL;
    }
    // A closed Yes/No box ends here, since it has no Cancel button.
    return defaultAnswer;
}

}  // namespace platform::messagebox

#include "platform/messagebox/MessageBox.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ConsoleAnswer.h"
#include "GtkDialog.h"
#include "platform/text/TextEncoding.h"

namespace platform {
namespace {

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}

std::atomic<bool>& ConsoleOnly() {
    static std::atomic<bool> console{false};
    return console;
}

}  // namespace

void ForceConsoleMessageBoxes(bool console) { ConsoleOnly().store(console); }

int DefaultMessageBoxAnswer(std::uint32_t style) {
    const std::uint32_t defaultButton = (style & MB_DEFMASK) >> 8;  // 0: first, 1: second, 2: third
    auto pick = [defaultButton](std::initializer_list<int> buttons) {
        const auto index = defaultButton < buttons.size() ? defaultButton : 0;
        return *(buttons.begin() + index);
    };
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return pick({IDOK, IDCANCEL});
    case MB_ABORTRETRYIGNORE:
        return pick({IDABORT, IDRETRY, IDIGNORE});
    case MB_YESNOCANCEL:
        return pick({IDYES, IDNO, IDCANCEL});
    case MB_YESNO:
        return pick({IDYES, IDNO});
    case MB_RETRYCANCEL:
        return pick({IDRETRY, IDCANCEL});
    default:
        return IDOK;
    }
}

int MessageBoxW(const std::wstring& text, const std::wstring& caption, std::uint32_t style) {
    MessageBoxHook hook;
    {
        std::scoped_lock lock(HookLock());
        hook = Hook();
    }
    if (hook) return hook(text, caption, style);
    if (!ConsoleOnly().load()) {
        if (const auto answer = messagebox::ShowGtkDialog(text, caption, style)) return *answer;
    }
    // Nobody can answer a box here: show the text and take the chosen button, or else the default one.
    const std::string message = WideToUtf8(caption) + ": " + WideToUtf8(text) + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return messagebox::ChosenConsoleAnswer(style).value_or(DefaultMessageBoxAnswer(style));
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    std::scoped_lock lock(HookLock());
    return std::exchange(Hook(), std::move(hook));
}

}  // namespace platform

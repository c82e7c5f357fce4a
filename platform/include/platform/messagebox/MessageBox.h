#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Message boxes: the stand-in for MessageBoxW. A GTK dialog when a display is reachable (GTK is loaded at run time);
// otherwise the text goes to stderr and the box answers with its default button (the style's default-button bits
// pick it). QDX_MESSAGE_BOX=console in the environment forces the stderr form (programs started by tests, where
// nobody would press a button); QDX_MESSAGE_BOX=console:<button> (ok, cancel, abort, retry, ignore, yes, no) makes
// it answer with that button when the box has one. Tests in-process answer through a hook.
namespace platform {

inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr std::uint32_t MB_OKCANCEL = 0x1;
inline constexpr std::uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr std::uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr std::uint32_t MB_YESNO = 0x4;
inline constexpr std::uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr std::uint32_t MB_TYPEMASK = 0xF;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
inline constexpr std::uint32_t MB_ICONQUESTION = 0x20;
inline constexpr std::uint32_t MB_ICONWARNING = 0x30;
inline constexpr std::uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr std::uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr std::uint32_t MB_DEFBUTTON3 = 0x200;
inline constexpr std::uint32_t MB_DEFMASK = 0xF00;
inline constexpr std::uint32_t MB_SETFOREGROUND = 0x10000;
inline constexpr std::uint32_t MB_RTLREADING = 0x100000;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows the box and returns the button pressed (IDOK ...).
int MessageBoxW(const std::wstring& text, const std::wstring& caption, std::uint32_t style);

// The button a box of this style answers with when nobody can press one.
int DefaultMessageBoxAnswer(std::uint32_t style);

using MessageBoxHook = std::function<int(const std::wstring& text, const std::wstring& caption, std::uint32_t style)>;

// Tests: true keeps every box on stderr even when a display is reachable.
void ForceConsoleMessageBoxes(bool console);

// Replaces the box for the whole process until reset; an empty hook restores the default. Returns the old hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

}  // namespace platform

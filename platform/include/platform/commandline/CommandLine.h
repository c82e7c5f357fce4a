#pragma once

#include <string>
#include <string_view>
#include <vector>

// Command-line text with the Windows quoting rules, so that code which logs, shows or splits "the command line"
// sees the same text and the same pieces a Windows program would.
//
// Splitting (the CommandLineToArgvW rules):
// - argv[0], the program name, ends at the first space or tab outside quotes; a quote toggles quoting and is
//   dropped; backslashes are literal. Text that begins with a space or tab gives an empty argv[0].
// - Later arguments are separated by runs of spaces and tabs. 2n backslashes before a quote give n backslashes and
//   the quote toggles quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote; backslashes
//   not before a quote are literal. Inside quotes, a quote directly followed by another quote gives one literal
//   quote and quoting goes on.
// - An empty text gives one element: the path of the running program (what Windows reports for an empty text).
// - Every other character, NUL included, is an ordinary character.
namespace platform {

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

// The inverse of SplitCommandLine: an argument is quoted only when it is empty or holds a space, tab or quote.
// argv[0] follows the program-name rule: quoted when empty or when it holds a space or tab. A quote cannot be
// expressed inside a program name, so quotes in argv[0] are dropped (kept, they would swallow the arguments).
// SplitCommandLine(JoinCommandLine(v)) == v for every non-empty v whose first element holds no quote.
std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments);

// The one command-line text of this program, from main's UTF-8 argv. With no argv[0], the program's own path.
std::wstring ProgramCommandLine(int argc, char** argv);

}  // namespace platform

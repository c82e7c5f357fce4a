/*
 * Converts between an argument list and a single command line under the Windows quoting rules. The
 * first argument is the program name and has simpler rules than the rest, so each direction
 * handles it separately. Joining writes quotes and backslashes so that splitting gives the same
 * later arguments back. Only space and tab separate arguments.
 */
#include "platform/commandline/CommandLine.h"

#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

namespace platform {
namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// The program name: quotes toggle and vanish, backslashes are literal, a blank outside quotes ends it.
std::size_t SplitProgramName(std::wstring_view text, std::wstring& name) {
    bool quoted = false;
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        const wchar_t c = text[pos];
        if (c == L'"') {
            quoted = !quoted;
        } else if (!quoted && IsBlank(c)) {
            break;
        } else {
            name.push_back(c);
        }
    }
    return pos;
}

// One later argument starting at `pos` (not a blank); returns the position after it.
std::size_t SplitArgument(std::wstring_view text, std::size_t pos, std::wstring& argument) {
    bool quoted = false;
    while (pos < text.size()) {
        const wchar_t c = text[pos];
        if (c == L'\\') {
            std::size_t count = 0;
            while (pos < text.size() && text[pos] == L'\\') {
                ++count;
                ++pos;
            }
            // Backslashes are special only in front of a quote, where each pair stands for one.
            // Three and a quote give one backslash and a literal quote; in front of any other
            // character all three stay.
            if (pos < text.size() && text[pos] == L'"') {
                argument.append(count / 2, L'\\');
                if (count % 2 == 1) {
                    argument.push_back(L'"');
                    ++pos;
                }
                // An even count leaves the quote for the next round, where it toggles.
            } else {
                argument.append(count, L'\\');
            }
        } else if (c == L'"') {
            // Inside quotes, a doubled quote is one literal quote and the quoted part goes on:
            // "a""b" gives a"b.
            if (quoted && pos + 1 < text.size() && text[pos + 1] == L'"') {
                argument.push_back(L'"');
                pos += 2;
            } else {
                quoted = !quoted;
                ++pos;
            }
        } else if (!quoted && IsBlank(c)) {
            break;
        } else {
            argument.push_back(c);
            ++pos;
        }
    }
    return pos;
}

void AppendProgramName(std::wstring& out, std::wstring_view name) {
    std::wstring kept(name);
    // The program name has no escape for a quote, so quotes are dropped here and do not survive a
    // round trip.
    std::erase(kept, L'"');
    bool needsQuotes = kept.empty();
    for (wchar_t c : kept) {
        if (IsBlank(c)) needsQuotes = true;
    }
    if (needsQuotes) out.push_back(L'"');
    out.append(kept);
    if (needsQuotes) out.push_back(L'"');
}

void AppendArgument(std::wstring& out, std::wstring_view argument) {
    // An empty argument needs quotes, or it would vanish between the blanks around it.
    bool needsQuotes = argument.empty();
    for (wchar_t c : argument) {
        if (IsBlank(c) || c == L'"') needsQuotes = true;
    }
    if (!needsQuotes) {
        out.append(argument);
        return;
    }
    out.push_back(L'"');
    // Backslashes are held back until the next character shows whether they must be doubled.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // A run before a quote is doubled, plus one to escape the quote: one backslash and a
            // quote become three backslashes and a quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote are doubled so that the quote still closes.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine) {
    std::vector<std::wstring> arguments;
    // An empty command line yields the path of the running executable as its only argument.
    if (commandLine.empty()) {
        arguments.push_back(Utf8ToWide(CurrentExecutablePath().string()));
        return arguments;
    }
    std::wstring name;
    // A leading blank ends the name at once, so " a" splits into an empty program name and "a".
    std::size_t pos = SplitProgramName(commandLine, name);
    arguments.push_back(std::move(name));
    while (true) {
        while (pos < commandLine.size() && IsBlank(commandLine[pos])) ++pos;
        // Checked after the blanks are skipped, so trailing blanks add no empty argument.
        if (pos >= commandLine.size()) break;
        std::wstring argument;
        pos = SplitArgument(commandLine, pos, argument);
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i == 0) {
            AppendProgramName(out, arguments[i]);
        } else {
            out.push_back(L' ');
            AppendArgument(out, arguments[i]);
        }
    }
    return out;
}

std::wstring ProgramCommandLine(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    // Without a usable argv[0] the executable's path takes its place, and the loop below adds
    // nothing.
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        arguments.push_back(Utf8ToWide(CurrentExecutablePath().string()));
    }
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        arguments.push_back(Utf8ToWide(argv[i]));
    }
    return JoinCommandLine(arguments);
}

}  // namespace platform

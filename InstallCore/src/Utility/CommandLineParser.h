#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace InstallCore {

// One entry of a caller's option table. The texts are not copied: callers use string literals.
struct CommandLineOption {
    const wchar_t* name = nullptr;
    const wchar_t* description = nullptr;  // never read by the parser
};

// The option grammar of the system's programs, over an argument vector already split with the Windows quoting
// rules (platform::SplitCommandLine). An option is "/name" or "-name", optionally "=value"; the prefix is one
// character ("--wait" names "-wait"), the name is everything up to the first "=" and is matched exactly
// (case-sensitive) against the table; the value is everything after that "=". Arguments without a prefix and
// unknown names are skipped silently. Every option given is kept, in command-line order.
class CommandLineParser {
public:
    explicit CommandLineParser(std::span<const CommandLineOption> table);
    CommandLineParser(std::initializer_list<CommandLineOption> table);

    // Appends the recognised options of the vector (the first argument included) to the parsed list. Always
    // true. Null entries are skipped.
    bool Parse(int argumentCount, const wchar_t* const* arguments);
    bool Parse(const std::vector<std::wstring>& arguments);

    // The value of the first parsed entry with that name; empty when there is none or it had no "=".
    std::wstring GetValue(const wchar_t* name) const;
    // Whether the option was given at all (tells an absent option from an empty one).
    bool HasOption(const wchar_t* name) const;

private:
    struct ParsedOption {
        const wchar_t* name;  // the table's text, not the user's
        std::wstring value;
    };

    void ParseArgument(const std::wstring& argument);
    const ParsedOption* FindFirst(const wchar_t* name) const;

    std::vector<CommandLineOption> table_;
    std::vector<ParsedOption> parsed_;
};

}  // namespace InstallCore

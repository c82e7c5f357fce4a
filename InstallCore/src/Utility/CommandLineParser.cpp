#include "InstallCore/src/Utility/CommandLineParser.h"

#include <cwchar>
#include <string_view>

namespace InstallCore {

CommandLineParser::CommandLineParser(std::span<const CommandLineOption> table) : table_(table.begin(), table.end()) {}

CommandLineParser::CommandLineParser(std::initializer_list<CommandLineOption> table) : table_(table) {}

bool CommandLineParser::Parse(int argumentCount, const wchar_t* const* arguments) {
    if (arguments == nullptr) return true;
    std::vector<std::wstring> copies;
    for (int i = 0; i < argumentCount; ++i) {
        if (arguments[i] != nullptr) copies.emplace_back(arguments[i]);
    }
    return Parse(copies);
}

bool CommandLineParser::Parse(const std::vector<std::wstring>& arguments) {
    for (const std::wstring& argument : arguments) ParseArgument(argument);
    return true;
}

void CommandLineParser::ParseArgument(const std::wstring& argument) {
    if (argument.empty() || (argument.front() != L'-' && argument.front() != L'/')) return;
    const auto equals = argument.find(L'=');
    const std::wstring_view name = std::wstring_view(argument).substr(1, equals == std::wstring::npos
                                                                             ? std::wstring::npos
                                                                             : equals - 1);
    for (const CommandLineOption& option : table_) {
        if (option.name == nullptr || name != option.name) continue;
        parsed_.push_back(ParsedOption{
            option.name, equals == std::wstring::npos ? std::wstring() : argument.substr(equals + 1)});
        return;
    }
}

const CommandLineParser::ParsedOption* CommandLineParser::FindFirst(const wchar_t* name) const {
    if (name == nullptr) return nullptr;
    const std::wstring_view wanted(name);
    for (const ParsedOption& option : parsed_) {
        if (wanted == option.name) return &option;
    }
    return nullptr;
}

std::wstring CommandLineParser::GetValue(const wchar_t* name) const {
    const ParsedOption* option = FindFirst(name);
    return option == nullptr ? std::wstring() : option->value;
}

bool CommandLineParser::HasOption(const wchar_t* name) const {
    return FindFirst(name) != nullptr;
}

}  // namespace InstallCore

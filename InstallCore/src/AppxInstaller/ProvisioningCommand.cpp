/*
 * Reads the command text from left to right in a single pass: each expected piece either matches
 * and moves the cursor on, or Parse returns nothing. The order of the parameters is therefore
 * fixed. The cursor only views the caller's text, while the paths are built as strings of their
 * own and outlive it.
 */
#include "InstallCore/src/AppxInstaller/ProvisioningCommand.h"

#include "platform/text/AsciiText.h"

namespace InstallCore {
namespace {

class Cursor {
public:
    explicit Cursor(std::wstring_view text) : text_(text) {}

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == L' ' || text_[at_] == L'\t')) ++at_;
    }
    bool AtEnd() const { return at_ == text_.size(); }
    wchar_t Peek() const { return AtEnd() ? L'\0' : text_[at_]; }

    // A word (cmdlet or parameter name) compared without regard to case, followed by a blank or the end.
    bool Word(std::wstring_view word) {
        SkipBlanks();
        // at_ never passes the size, so the subtraction cannot wrap, and substr below stays in
        // range.
        if (text_.size() - at_ < word.size()) return false;
        if (!platform::EqualsIgnoringAsciiCase(text_.substr(at_, word.size()), word)) return false;
        const std::size_t end = at_ + word.size();
        // Without this test "-OnlineNow" would pass as "-Online".
        if (end < text_.size() && text_[end] != L' ' && text_[end] != L'\t') return false;
        at_ = end;
        return true;
    }

    // '...' with '' standing for one quote.
    std::optional<std::wstring> Quoted() {
        SkipBlanks();
        if (Peek() != L'\'') return std::nullopt;
        ++at_;
        std::wstring value;
        while (at_ < text_.size()) {
            if (text_[at_] == L'\'') {
                // A doubled quote must be tested before a closing one: 'it''s' yields it's, where
                // the first quote of the pair would otherwise end the path.
                if (at_ + 1 < text_.size() && text_[at_ + 1] == L'\'') {
                    value.push_back(L'\'');
                    at_ += 2;
                    continue;
                }
                ++at_;
                return value;
            }
            value.push_back(text_[at_++]);
        }
        return std::nullopt;
    }

    bool Comma() {
        SkipBlanks();
        if (Peek() != L',') return false;
        ++at_;
        return true;
    }

private:
    std::wstring_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<ProvisioningCommand> ProvisioningCommand::Parse(std::wstring_view text) {
    Cursor cursor(text);
    ProvisioningCommand command;
    if (!cursor.Word(L"Add-AppxProvisionedPackage") || !cursor.Word(L"-Online") || !cursor.Word(L"-PackagePath")) {
        return std::nullopt;
    }
    auto package = cursor.Quoted();
    if (!package || package->empty()) return std::nullopt;
    command.packagePath = std::move(*package);
    if (!cursor.Word(L"-DependencyPackagePath")) return std::nullopt;
    cursor.SkipBlanks();
    // With no quote here the list is empty and -SkipLicense must follow. After a comma another
    // path is required, so 'a', alone is refused.
    if (cursor.Peek() == L'\'') {
        do {
            auto dependency = cursor.Quoted();
            if (!dependency || dependency->empty()) return std::nullopt;
            command.dependencyPaths.push_back(std::move(*dependency));
        } while (cursor.Comma());
    }
    if (!cursor.Word(L"-SkipLicense")) return std::nullopt;
    cursor.SkipBlanks();
    if (!cursor.AtEnd()) return std::nullopt;
    return command;
}

}  // namespace InstallCore

/*
 * Runs a local program for a script and judges its exit code. Execute expands the attributes,
 * launches through ExecuteLocalCommand and, if that worked, compares the latest exit code with the
 * list from ParseSuccessCodes. A failure of either step is logged and passed to the notify object,
 * and IgnoreError then decides the result. A missing or unusable Command fails before that,
 * without a notification and whatever IgnoreError says.
 */
#include "InstallCore/src/InstallEngine/ExecuteLocalExCommand.h"

#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include <cstdint>
#include <limits>

namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"EXECUTE_LOCAL_EX";

// A fixed set that does not depend on the locale. Other Unicode blanks are not trimmed, so a code
// next to one is rejected as no number.
bool IsClassicSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

std::wstring Trimmed(const std::wstring& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsClassicSpace(text[first])) ++first;
    while (last > first && IsClassicSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// A signed decimal within 32 bits, or the reason it is not one.
const char* ParseSigned(const std::wstring& text, std::int32_t& value) {
    std::size_t at = 0;
    // Text that is empty or only a sign has no digits left after this step and is refused; value
    // is written only on success.
    const bool negative = !text.empty() && text[0] == L'-';
    if (!text.empty() && (text[0] == L'-' || text[0] == L'+')) at = 1;
    if (at == text.size()) return "invalid argument";
    std::int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < L'0' || text[at] > L'9') return "invalid argument";
        magnitude = magnitude * 10 + (text[at] - L'0');
        // The limit is one above the largest 32-bit value so that -2147483648 gets through; a
        // positive 2147483648 is caught after the sign is applied. Testing after each digit also
        // stops long input before the 64-bit magnitude can overflow.
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return "out of range";
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<std::int32_t>::max()) return "out of range";
    value = static_cast<std::int32_t>(signedValue);
    return nullptr;
}

}  // namespace

ExecuteLocalExCommand::ExecuteLocalExCommand(std::shared_ptr<InstallEngineNotify> notify)
    : notify_(std::move(notify)) {}

// The constructor needs a notify object, so creation goes through InternalCommandFactory, whose
// data model DataModelScope fills for the length of an install call.
std::unique_ptr<XMLUpdater::v3::ICommand> ExecuteLocalExCommand::Create() {
    return InternalCommandFactory::CreateWithNotify<ExecuteLocalExCommand, XMLUpdater::v3::ICommand>();
}

// Bad pieces are logged and skipped, and the rest still count: "0, 3010,x," yields 0 and 3010,
// while "x" and the empty piece after the last comma are dropped.
CommandUtils::SuccessCodes ExecuteLocalExCommand::ParseSuccessCodes(const std::wstring& text) {
    CommandUtils::SuccessCodes codes;
    // Without this return, an absent attribute would be parsed as one empty piece and logged as an
    // invalid code.
    if (text.empty()) return codes;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(L',', start);
        const std::wstring piece =
            Trimmed(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        std::int32_t code = 0;
        if (const char* error = ParseSigned(piece, code)) {
            CORE_LOG(4, L"Invalid success code defined: %ls. Error: %hs", piece.c_str(), error);
        } else {
            codes.insert(code);
        }
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    return codes;
}

bool ExecuteLocalExCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                    XMLUpdater::v3::CSubstitutionManager* substitutor,
                                    std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(1, L"Invalid substitutor");
        return false;
    }
    std::wstring command = Attribute(attributes, L"Command");
    if (command.empty()) {
        CORE_LOG(4, L"Undefined Command attribute for command: %ls", kName);
        return false;
    }
    // The working folder is no attribute of this command: it is a fixed script reference that the
    // loop below expands together with the rest.
    std::wstring workingFolder = L"[.]";
    std::wstring param = Attribute(attributes, L"Param");
    std::wstring hideWindow = Attribute(attributes, L"HideWindow");
    std::wstring deleteFile = Attribute(attributes, L"DeleteFile");
    std::wstring validate = Attribute(attributes, L"Validate");
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    std::wstring successCodes = Attribute(attributes, L"SuccessCodes");
    // Expansion has to come before the parsing below, because flags and success codes may
    // themselves be given as references.
    for (std::wstring* text : {&workingFolder, &command, &param, &hideWindow, &deleteFile, &validate, &ignoreError,
                               &successCodes}) {
        substitutor->Substitute(*text);
    }
    // Never ignored: the program would be looked for beside this one.
    if (!ScriptPath::Usable(kName, L"Command", command)) return false;
    const CommandUtils::SuccessCodes codes = ParseSuccessCodes(successCodes);
    const bool ignore = CommandUtils::ParseBoolAttribute(ignoreError, false);
    const bool check = CommandUtils::ParseBoolAttribute(validate, true);
    const bool remove = CommandUtils::ParseBoolAttribute(deleteFile, false);
    const bool hide = CommandUtils::ParseBoolAttribute(hideWindow, false);

    std::uint32_t launchFailure = 0;
    bool ok = ExecuteLocalCommand(command, param, workingFolder, substitutor, hide, remove, check, &launchFailure);
    // Checked only after a successful launch: the substitutor holds the latest exit code, which
    // would otherwise belong to an earlier program.
    if (ok) ok = CommandUtils::CheckLatestExitCode(substitutor, command + L" " + param, codes);
    if (ok) return true;

    CORE_LOG(4, L"Failed to execute command: %ls. Param: %ls. IgnoreError: %ls", command.c_str(), param.c_str(),
             ignoreError.c_str());
    if (notify_) {
        // A program that never ran (refused for its signature, or not startable) reports why, not the exit code an
        // earlier program left.
        const std::int32_t code = launchFailure != 0 ? static_cast<std::int32_t>(launchFailure)
                                                     : CommandUtils::LatestExitCodeForReport(substitutor);
        // The listener hears of the failure even when it is ignored, and the last argument tells
        // it which case this is. A launch failure with the top bit set arrives as a negative
        // number: 0x80070002 becomes -2147024894.
        notify_->OnInstructionError(kName, code, CommandUtils::GetSubstitutedAttributes(attributes, substitutor),
                                    ignore);
    }
    return ignore;
}

}  // namespace InstallCore

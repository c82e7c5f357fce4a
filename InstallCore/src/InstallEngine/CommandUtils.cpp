/*
 * Gives the commands their common handling of attributes, exit codes and error reports. Attribute
 * fetches raw text, which a command expands and may pass to ParseBoolAttribute. Exit codes travel
 * between commands as text in the variable "?", and ParseExitCode turns that text back into a
 * number for the success check and for the report. ReportInstructionError expands the attributes
 * and passes a failure on to the notify object of the current data model.
 */
#include "InstallCore/src/InstallEngine/CommandUtils.h"

#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/core/ErrnoCodes.h"

namespace InstallCore::CommandUtils {
namespace {
constexpr const wchar_t* kLatestExitCode = L"?";
constexpr std::int32_t kUnknownCode = -1;
constexpr std::int32_t kGeneralFailure = 31;  // ERROR_GEN_FAILURE
}  // namespace

bool ParseBoolAttribute(const std::wstring& text, bool defaultValue) {
    if (text == L"TRUE") return true;
    if (text == L"FALSE") return false;
    return defaultValue;
}

bool ParseExitCode(const std::wstring& text, std::uint32_t& code) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        // The value is at most 0xFFFFFFFF before each step, so the 64-bit product cannot overflow.
        // "4294967295" passes, while "4294967296" is refused at its last digit. `code` is written
        // only on success.
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        if (value > 0xFFFFFFFFull) return false;
    }
    code = static_cast<std::uint32_t>(value);
    return true;
}

bool CheckLatestExitCode(XMLUpdater::v3::CSubstitutionManager* substitutor, const std::wstring& commandText,
                         const SuccessCodes& successCodes) {
    std::wstring value;
    if (substitutor == nullptr || !substitutor->GetVariable(kLatestExitCode, value)) {
        CORE_LOG(6, L"Failed to get value of LATEST_EXIT_CODE.");
        return true;
    }
    CORE_LOG(1, L"Command: %ls, exit code: %ls", commandText.c_str(), value.c_str());
    std::uint32_t parsed = 0;
    const std::int32_t code = ParseExitCode(value, parsed) ? static_cast<std::int32_t>(parsed) : kUnknownCode;
    // A non-empty set replaces the rule that 0 is success: with {5}, the text "5" succeeds and "0"
    // fails.
    const bool succeeded = successCodes.empty() ? code == 0 : successCodes.count(code) != 0;
    if (!succeeded) CORE_LOG(6, L"Command: %ls, exit code: %ld.", commandText.c_str(), static_cast<long>(code));
    return succeeded;
}

InstructionAttributes GetSubstitutedAttributes(const XMLUpdater::v3::AttributeTable& attributes,
                                               XMLUpdater::v3::CSubstitutionManager* substitutor) {
    InstructionAttributes expanded;
    for (const auto& [name, value] : attributes) {
        // Expansion works on a copy, so the command's own table keeps its unexpanded text. Without
        // a substitutor the raw values are passed on.
        std::wstring copy = value;
        if (substitutor != nullptr) substitutor->Substitute(copy);
        if (!copy.empty()) expanded.emplace(name, std::move(copy));
    }
    return expanded;
}

// Unlike CheckLatestExitCode, a missing "?" is not taken as good here: it gives -1.
std::int32_t LatestExitCodeForReport(XMLUpdater::v3::CSubstitutionManager* substitutor) {
    std::wstring value;
    if (substitutor == nullptr || !substitutor->GetVariable(kLatestExitCode, value)) {
        CORE_LOG(6, L"Failed to get value of LATEST_EXIT_CODE");
        return kUnknownCode;
    }
    std::uint32_t code = 0;
    return ParseExitCode(value, code) ? static_cast<std::int32_t>(code) : kUnknownCode;
}

std::wstring Attribute(const XMLUpdater::v3::AttributeTable& attributes, const wchar_t* name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::wstring() : found->second;
}

std::int32_t FileErrorCodeForReport(int error) {
    const std::uint32_t code = platform::Win32ErrorFromErrno(error);
    // A zero from the mapping would read as success, so it becomes 31.
    return code != 0 ? static_cast<std::int32_t>(code) : kGeneralFailure;
}

void ReportInstructionError(const wchar_t* command, std::int32_t code, const XMLUpdater::v3::AttributeTable& attributes,
                            XMLUpdater::v3::CSubstitutionManager* substitutor, bool ignorable) {
    // The local shared pointer keeps the model alive until the notification has returned.
    const std::shared_ptr<InternalCommandFactory::DataModel> model = InternalCommandFactory::GetDataModel();
    if (!model || !model->notify) return;
    model->notify->OnInstructionError(command, code, GetSubstitutedAttributes(attributes, substitutor), ignorable);
}

}  // namespace InstallCore::CommandUtils

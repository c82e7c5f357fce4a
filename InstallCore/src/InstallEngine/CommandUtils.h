#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "XmlUpdater/Engine/AttributeTable.h"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace XMLUpdater::v3 {
class CSubstitutionManager;
}

// Helpers shared by the install engine's commands.
namespace InstallCore::CommandUtils {

using SuccessCodes = std::unordered_set<std::int32_t>;

// Exactly "TRUE" is true, exactly "FALSE" false, anything else the default.
bool ParseBoolAttribute(const std::wstring& text, bool defaultValue);

// An exit code as "?" holds it: unsigned decimal within 32 bits. False for anything else.
bool ParseExitCode(const std::wstring& text, std::uint32_t& code);

// Whether the latest run succeeded: its code in `successCodes`, or 0 when the set is empty. A missing "?" counts
// as success (logged); a value that is not an exit code counts as -1.
bool CheckLatestExitCode(XMLUpdater::v3::CSubstitutionManager* substitutor, const std::wstring& commandText,
                         const SuccessCodes& successCodes);

// Every attribute with substitutions expanded in a copy; those that expand to empty text are left out.
InstructionAttributes GetSubstitutedAttributes(const XMLUpdater::v3::AttributeTable& attributes,
                                               XMLUpdater::v3::CSubstitutionManager* substitutor);

// The code a failed command reports to the installer: "?" as a 32-bit value, -1 when it is missing, empty or not
// an exit code.
std::int32_t LatestExitCodeForReport(XMLUpdater::v3::CSubstitutionManager* substitutor);

// The code a failed file or folder command reports for its system error (an errno value): the Win32 code, and a
// general failure when the error is unknown, so a failure never reads as success.
std::int32_t FileErrorCodeForReport(int error);

// Tells the installer of the running install call that `command` failed with `code`, with the command's attributes
// expanded. Nothing when no install call runs.
void ReportInstructionError(const wchar_t* command, std::int32_t code, const XMLUpdater::v3::AttributeTable& attributes,
                            XMLUpdater::v3::CSubstitutionManager* substitutor, bool ignorable);

// The attribute's value, or empty text when it is missing.
std::wstring Attribute(const XMLUpdater::v3::AttributeTable& attributes, const wchar_t* name);

}  // namespace InstallCore::CommandUtils

/*
 * Expands bracketed names in script text, one pair at a time, inside the caller's string.
 * Initialize fills the variables and the handler table; after that Substitute picks a pair,
 * ValueOf finds its text in one of the two maps, and the text is spliced in before the search goes
 * on. Handlers receive this manager along with their arguments.
 */
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include "XmlUpdater/Engine/BuiltinRegistrations.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/RegistrationTable.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/format.h"
#include "platform/machinefacts/MachineFacts.h"

#include <cerrno>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"SubstitutionManager";
constexpr const wchar_t* kRegisterFunction = L"XMLUpdater::v3::CSubstitutionManager::RegisterSubstitution";

}  // namespace

void CSubstitutionManager::Initialize() {
    SetVariable(L"plat", GetPlatformType());
    SetVariable(L"os", GetOsVersion());
    SetVariable(L".", GetExtractDir());
    // Gives [?] a value before any REDIRECT has stored an exit code; it would otherwise expand to
    // "!UNKNOWN".
    SetVariable(L"?", L"0");
    SetVariable(L"UPDATER_VERSION", kUpdaterVersion);
    RegisterBuiltinSubstitutions(*this);
}

bool CSubstitutionManager::RegisterSubstitution(const wchar_t* name, std::unique_ptr<ISubstitution> handler) {
    return RegisterInTable(substitutions_, name, std::move(handler), kSource, kRegisterFunction,
                           L"substitution already exists");
}

bool CSubstitutionManager::RegisterSubstitution(const wchar_t* name, SubstitutionFactory factory) {
    // A null factory is refused before it is called. What a factory returns, null included, goes
    // through the overload above, so both forms keep the same rules.
    return RegisterFromFactory(factory, kSource, kRegisterFunction, [&](std::unique_ptr<ISubstitution> handler) {
        return RegisterSubstitution(name, std::move(handler));
    });
}

std::wstring CSubstitutionManager::ValueOf(const std::wstring& text, std::size_t open, std::size_t close) {
    const std::size_t colon = text.find(L':', open);
    // Only a colon inside the brackets makes this a handler call. The first one splits, so [A:b:c]
    // calls handler A with "b:c".
    if (colon != std::wstring::npos && colon < close) {
        const std::wstring name = text.substr(open + 1, colon - open - 1);
        const std::wstring arguments = text.substr(colon + 1, close - colon - 1);
        const auto handler = substitutions_.find(name);
        if (handler == substitutions_.end() || !handler->second) return kUnknownValue;
        return handler->second->Substitute(arguments, this);
    }
    const auto variable = variables_.find(text.substr(open + 1, close - open - 1));
    return variable == variables_.end() ? std::wstring(kUnknownValue) : variable->second;
}

bool CSubstitutionManager::Substitute(std::wstring& text) {
    // The last opening bracket and the first closing one after it form an innermost pair. With B =
    // "x", "[A:[B]]" first pairs 3 and 5 and becomes "[A:x]"; the next search finds 0, and handler
    // A gets "x".
    std::size_t open = text.rfind(L'[');
    std::size_t replacements = 0;
    while (open != std::wstring::npos) {
        std::size_t close = text.find(L']', open);
        while (close == std::wstring::npos) {
            // An opening bracket with no closing one after it stays as text and the search moves
            // left. At 0 it must stop, because open - 1 would wrap round and search from the end
            // again.
            if (open == 0) return true;
            open = text.rfind(L'[', open - 1);
            if (open == std::wstring::npos) return true;
            close = text.find(L']', open);
        }
        // Tested before the replacement is made, so exactly kMaximumReplacements can happen and
        // the log subtracts the one that was only counted. The last value spliced in may carry the
        // text past the length limit.
        if (++replacements > kMaximumReplacements || text.size() > kMaximumExpandedLength) {
            XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CSubstitutionManager::Substitute",
                           L"Expansion stopped after %u replacements: the text keeps expanding",
                           static_cast<unsigned>(replacements - 1));
            return true;
        }
        const std::wstring value = ValueOf(text, open, close);
        text.replace(open, close - open + 1, value);
        // The search includes position open itself, so a value that begins with a bracket is
        // expanded in turn.
        open = text.rfind(L'[', open);
    }
    return true;
}

void CSubstitutionManager::SetVariable(const std::wstring& name, const std::wstring& value) {
    variables_[name] = value;
}

bool CSubstitutionManager::GetVariable(const std::wstring& name, std::wstring& value) const {
    const auto found = variables_.find(name);
    // On a miss the caller's value is left as it was.
    if (found == variables_.end()) return false;
    value = found->second;
    return true;
}

bool CSubstitutionManager::HasVariable(const std::wstring& name) const {
    return variables_.count(name) != 0;
}

std::wstring CSubstitutionManager::GetPlatformType() {
    const std::uint16_t machine = platform::NativeMachineOf(platform::GetMachineFacts().architecture);
    XMLUPDATER_LOG(0, kSource, L"XMLUpdater::v3::CSubstitutionManager::GetPlatformType",
                   L"Native CPU type is 0x%04x", static_cast<unsigned>(machine));
    switch (machine) {
        case platform::IMAGE_FILE_MACHINE_ARM: return L"ARM";
        case platform::IMAGE_FILE_MACHINE_ARM64: return L"ARM64";
        case platform::IMAGE_FILE_MACHINE_I386: return L"32";
        // Also the answer for a machine value that none of the cases knows.
        default: return L"64";
    }
}

std::wstring CSubstitutionManager::GetOsVersion() {
    // The machine's version facts stand in for the system library's version resource; they carry no revision.
    const platform::MachineFacts facts = platform::GetMachineFacts();
    // The fourth part is fixed at 0, so version 10.0 with build 19045 gives "10.0.19045.0".
    std::wstring text = core_tech::v1::format_wide_flagged(L"%d.%d.%d.%d", static_cast<int>(facts.majorVersion),
                                                           static_cast<int>(facts.minorVersion),
                                                           static_cast<int>(facts.buildNumber), 0);
    if (text.empty()) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CSubstitutionManager::GetOsVersion", L"Failed to format version");
        return kUnknownValue;
    }
    return text;
}

std::wstring CSubstitutionManager::GetExtractDir() {
    std::wstring folder = GetModuleDirectory();
    // An empty folder must not become the value of ".": "[.]/x" would then expand to "/x", a path
    // from the root.
    if (folder.empty()) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CSubstitutionManager::GetExtractDir",
                       L"GetModuleFileName failed (%d)", static_cast<int>(Win32ErrorFromErrno(errno)));
        return kUnknownValue;
    }
    return folder;
}

}  // namespace XMLUpdater::v3

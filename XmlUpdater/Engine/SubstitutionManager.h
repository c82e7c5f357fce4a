#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// The script variables and the bracket expansion: [NAME] is the value of variable NAME, [NAME:arguments] the
// answer of the handler registered as NAME; unknown names expand to "!UNKNOWN". Names compare exactly.
class CSubstitutionManager {
public:
    CSubstitutionManager() = default;
    CSubstitutionManager(const CSubstitutionManager&) = delete;
    CSubstitutionManager& operator=(const CSubstitutionManager&) = delete;

    // Sets the built-in variables (plat, os, ".", "?", UPDATER_VERSION) and registers the built-in handlers.
    void Initialize();

    // Takes the handler in every case; a null name or handler, or a name already taken, fails with a log line.
    bool RegisterSubstitution(const wchar_t* name, std::unique_ptr<ISubstitution> handler);
    bool RegisterSubstitution(const wchar_t* name, SubstitutionFactory factory);

    // Expands the brackets of `text` in place, innermost and rightmost first. Always true.
    bool Substitute(std::wstring& text);

    void SetVariable(const std::wstring& name, const std::wstring& value);
    bool GetVariable(const std::wstring& name, std::wstring& value) const;
    bool HasVariable(const std::wstring& name) const;

    static std::wstring GetOsVersion();
    static std::wstring GetPlatformType();
    static std::wstring GetExtractDir();

    // A text whose expansion takes more replacements than this, or grows beyond kMaximumExpandedLength, is left
    // partly expanded: a variable that names itself would otherwise expand for ever.
    static constexpr std::size_t kMaximumReplacements = 10000;
    static constexpr std::size_t kMaximumExpandedLength = 1u << 20;

private:
    std::wstring ValueOf(const std::wstring& text, std::size_t open, std::size_t close);

    std::map<std::wstring, std::unique_ptr<ISubstitution>> substitutions_;
    std::map<std::wstring, std::wstring> variables_;
};

inline constexpr const wchar_t* kUnknownValue = L"!UNKNOWN";
inline constexpr const wchar_t* kUpdaterVersion = L"1.1";

}  // namespace XMLUpdater::v3

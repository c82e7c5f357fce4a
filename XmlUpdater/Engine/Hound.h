#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/CInternalInterface.h"

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// The engine's questions and reports to the test hook. Each loads the hook on first use and gives the neutral
// answer when there is none; hook errors are written to the file log and never fail a run.
class Hound {
public:
    // Whether a hook is loaded (loading it on first use); lets callers skip building texts nobody reads.
    static bool Active();
    static bool InterestingNavigation(const std::wstring& url);
    // The script the hook supplies for the URL (empty: none). Throws when no hook is loaded or the hook fails.
    static std::string GetXml(const std::wstring& url);
    static bool InterestingSignatureCheck();
    static void Start(const std::wstring& section, const std::wstring* nodeText);
    static void End();
    static void PreconditionResult(const std::wstring& type, const AttributeTable& attributes,
                                   CSubstitutionManager* substitutor, bool& result);
    static bool InterestingCommand(const AttributeTable& attributes, CSubstitutionManager* substitutor);
    // Throws when no hook is loaded.
    static bool Command(const AttributeTable& attributes, CSubstitutionManager* substitutor);
    static void CommandResult(const AttributeTable& attributes, CSubstitutionManager* substitutor, bool& result);
    static void ExitResult(std::int32_t& code);

    // The loader the first question uses. Only test builds install one (see TestHook/RegistryTestHook.h).
    static void SetLoader(HookLoader loader);

    // Message texts, as sent (before the UTF-8 conversion).
    static std::wstring UrlMessage(const std::wstring& url);
    static std::wstring SectionMessage(const std::wstring& section, const std::wstring* nodeText);
    static std::wstring TableText(const AttributeTable& attributes, CSubstitutionManager* substitutor);
    static std::wstring CommandMessage(const AttributeTable& attributes, CSubstitutionManager* substitutor);
    static std::wstring PreconditionMessage(const std::wstring& type, bool result, const AttributeTable& attributes,
                                            CSubstitutionManager* substitutor);

    // Forgets the loaded hook (its Exit is called) so that the next question loads again.
    static void ResetForTesting();
};

// Opens a hook section on construction and closes it on destruction, so every early return closes it too.
class HoundSection {
public:
    HoundSection(const std::wstring& name, const std::wstring* nodeText = nullptr) { Hound::Start(name, nodeText); }
    ~HoundSection() { Hound::End(); }
    HoundSection(const HoundSection&) = delete;
    HoundSection& operator=(const HoundSection&) = delete;
};

}  // namespace XMLUpdater::v3

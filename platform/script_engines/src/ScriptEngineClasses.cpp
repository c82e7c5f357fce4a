/*
 * Plays the part of the system's class registration for script engines: three class ids with a
 * presence flag each, and one flag for the ProgID. Creation makes the same Duktape engine
 * whichever id matched, while removing and restoring only flip flags and leave existing engines
 * alone.
 */
#include "platform/script_engines/ScriptEngineClasses.h"

#include "DuktapeActiveScript.h"

#include "platform/text/AsciiText.h"

#include <array>
#include <atomic>
#include <new>

namespace platform {
namespace {

struct ClassEntry {
    const CLSID* classId;
    std::atomic<bool> present{true};
};

std::array<ClassEntry, 3>& Classes() {
    // Built on first use, so a caller running during static initialization finds the table ready.
    static std::array<ClassEntry, 3> classes{
        {{&CLSID_ChakraActiveScript, {true}}, {&CLSID_JScript9, {true}}, {&CLSID_JScript, {true}}}};
    return classes;
}

std::atomic<bool>& ProgIdPresent() {
    static std::atomic<bool> present{true};
    return present;
}

bool EqualsNoCase(const wchar_t* text, const wchar_t* expected) {
    return platform::EqualsIgnoringAsciiCase(std::wstring_view(text), std::wstring_view(expected));
}

}  // namespace

HRESULT CreateScriptEngine(REFCLSID classId, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (ClassEntry& entry : Classes()) {
        if (*entry.classId != classId || !entry.present) continue;
        auto* engine = new (std::nothrow) duktape::DuktapeActiveScript();
        if (engine == nullptr) return E_OUTOFMEMORY;
        // QueryInterface takes the caller's reference and the Release below drops the one from
        // creation, which frees the engine when the interface was refused.
        const HRESULT hr = static_cast<IActiveScript*>(engine)->QueryInterface(iid, object);
        static_cast<IActiveScript*>(engine)->Release();
        return hr;
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT ScriptEngineClassFromProgId(const wchar_t* progId, CLSID* classId) noexcept {
    if (progId == nullptr || classId == nullptr) return E_INVALIDARG;
    // The ProgID has its own flag: it still resolves when CLSID_JScript is removed, and the
    // failure then comes from CreateScriptEngine.
    if (!ProgIdPresent() || !EqualsNoCase(progId, L"jscript")) return CO_E_CLASSSTRING;
    *classId = CLSID_JScript;
    return S_OK;
}

void RemoveScriptEngineClass(REFCLSID classId) noexcept {
    for (ClassEntry& entry : Classes()) {
        if (*entry.classId == classId) entry.present = false;
    }
}

void RemoveScriptEngineProgId() noexcept { ProgIdPresent() = false; }

void RestoreScriptEngineClasses() noexcept {
    for (ClassEntry& entry : Classes()) entry.present = true;
    ProgIdPresent() = true;
}

}  // namespace platform

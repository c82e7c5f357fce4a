/*
 * Hosts an Active Scripting engine and acts as its script site. The first use creates the engine,
 * connects it to this site and adds the helper script; later scripts go through the same parser.
 * GetInvoker wraps the engine's global object, and AddObject uses that to call the script function
 * "set". Shutdown closes the engine, and the last release of the site triggers it too, so the
 * closing steps must tolerate being entered again.
 */
#include "JavaScript/JavaScriptHost/CJavaScriptHost.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/CScriptableObjectDispatchWrapper.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"
#include "JavaScriptHost/ActiveScriptHostHelperScript.h"
#include "platform/com/UniqueBstr.h"
#include "platform/script_engines/ScriptEngineClasses.h"
#include "platform/text/TextEncoding.h"

#include <stdexcept>
#include <string>

namespace Corvane::Script {

using namespace platform;

namespace {

// Converted once, on first use; the static keeps the text alive for pointers taken from it.
const std::wstring& HelperScript() {
    static const std::wstring text = Utf8ToWide(generated::kActiveScriptHostHelperScript);
    return text;
}

// A failure comes back as an empty pointer, which is what CreateEngine tests for.
ComPtr<IActiveScript> CreateClass(REFCLSID classId) {
    ComPtr<IActiveScript> engine;
    if (Failed(CreateScriptEngine(classId, IID_IActiveScript, engine.PutVoid()))) engine.Reset();
    return engine;
}

std::wstring TextOrEmpty(BSTR text) { return text != nullptr ? std::wstring(text, SysStringLen(text)) : L""; }

}  // namespace

CJavaScriptHost::~CJavaScriptHost() {
    // The engine gives its site reference back when it closes; by now nobody may shut this host down.
    destroying_ = true;
    // The parser is an interface of the engine, so it is let go before the engine closes. After a
    // Shutdown these pointers are already empty. The script's __cleanAll is not called from here.
    parser_.Reset();
    if (engine_) engine_->Close();
    engine_.Reset();
    collector_.Reset();
    dispatcher_.reset();
}

// Types 1 and 4 insist on Chakra and JScript9 and fail without them. Type 0 tries Chakra, then
// JScript9, then the class registered as "jscript"; another value goes straight to that last one.
bool CJavaScriptHost::CreateEngine() {
    if (engineType_ == 0 || engineType_ == 1) {
        engine_ = CreateClass(CLSID_ChakraActiveScript);
        if (!engine_) {
            CORE_LOG(6, L"Unable to load Chakra engine");
            if (engineType_ == 1) return false;
        } else {
            CORE_LOG(6, L"********************Loaded Chakra engine******************************");
        }
    }
    if (!engine_ && (engineType_ == 4 || engineType_ == 0)) {
        engine_ = CreateClass(CLSID_JScript9);
        if (!engine_) {
            CORE_LOG(6, L"Unable to load JScript9 engine");
            if (engineType_ == 4) return false;
        } else {
            CORE_LOG(6, L"********************Loaded JScript9 engine******************************");
        }
    }
    if (!engine_) {
        CLSID classId{};
        if (Failed(ScriptEngineClassFromProgId(L"jscript", &classId)) || !(engine_ = CreateClass(classId))) {
            CORE_LOG(6, L"Unable to load JScript engine");
            return false;
        }
        CORE_LOG(6, L"********************Loaded JScript engine******************************");
    }
    // The collector is optional: an engine without this interface still counts as loaded, and
    // CollectGarbage then does nothing.
    if (Failed(engine_->QueryInterface(IID_IActiveScriptGarbageCollector, collector_.PutVoid()))) collector_.Reset();
    return true;
}

bool CJavaScriptHost::Initialize() {
    try {
        if (!CreateEngine()) {
            CORE_LOG(4, L"Unable to load a javascript engine");
            return false;
        }
        // From here the engine may hold a reference to this site, whose last Release leads to
        // Shutdown.
        if (Failed(engine_->SetScriptSite(this))) return false;
        if (Failed(engine_->QueryInterface(IID_IActiveScriptParse32, parser_.PutVoid())) || !parser_ ||
            Failed(parser_->InitNew())) {
            return false;
        }
        // Must be set before the helper script is added: AddScriptUnverified calls Initialize
        // while the flag is down, and the two would call each other without end.
        initialised_ = true;
        AddScript(HelperScript().c_str(), nullptr);
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Host Initialization failed due to: %ls", Utf8ToWide(error.what()).c_str());
        initialised_ = false;
    }
    return initialised_;
}

void CJavaScriptHost::AddScriptUnverified(const wchar_t* text, const wchar_t*) {
    if (!initialised_ && !Initialize()) {
        throw std::runtime_error("Host script initialization failed" + CORVANE_THROWN_FROM());
    }
    if (!parser_) throw std::runtime_error("Host Parser not initialized" + CORVANE_THROWN_FROM());
    EXCEPINFO exception;
    const HRESULT hr = parser_->ParseScriptText(text, L"", nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE, nullptr,
                                                &exception);
    if (Failed(hr)) {
        CORE_LOG(4, L"Parsing script failed. Result: %x", static_cast<unsigned>(hr));
        throw std::runtime_error("Host script parsing failed." + CORVANE_THROWN_FROM());
    }
    // Code parsed before the engine has started runs on the move to the started state. Both moves
    // are tried and logged before the single throw, so the log shows each one that failed.
    bool running = true;
    if (Failed(engine_->SetScriptState(SCRIPTSTATE_STARTED))) {
        CORE_LOG(4, L"Could not start script");
        running = false;
    }
    if (Failed(engine_->SetScriptState(SCRIPTSTATE_CONNECTED))) {
        CORE_LOG(4, L"Could not connect script");
        running = false;
    }
    if (!running) throw std::runtime_error("Running script engine failed" + CORVANE_THROWN_FROM());
}

// May be called repeatedly or from within itself: every step tests its pointer, and engine_ is
// emptied before the engine closes, so a nested call skips that block.
void CJavaScriptHost::Shutdown() {
    if (engine_) {
        ComPtr<IDispatch> global;
        if (Succeeded(engine_->GetScriptDispatch(nullptr, global.Put())) && global) {
            // Script can run only while the engine is open, so its own cleanup comes first. The
            // outcome is ignored and closing goes on.
            CallDispatchMethod(*global.Get(), L"__cleanAll", nullptr);
        }
    }
    parser_.Reset();
    // Has to come before the collector is released, as CollectGarbage does nothing without one.
    CollectGarbage(true);
    collector_.Reset();
    if (engine_) {
        // Keep the engine referenced here while it closes: closing releases the site, which may end up here again.
        ComPtr<IActiveScript> engine = std::move(engine_);
        // Disconnecting ends event handling, and the interrupt stops script still running on any
        // thread; only then is the engine closed.
        engine->SetScriptState(SCRIPTSTATE_DISCONNECTED);
        engine->InterruptScriptThread(SCRIPTTHREADID_ALL, nullptr, 0);
        engine->SetScriptState(SCRIPTSTATE_CLOSED);
        engine->Close();
    }
    dispatcher_.reset();
    initialised_ = false;
}

void CJavaScriptHost::AddObject(const wchar_t*, PluginObjectWrapper&) {
    throw std::logic_error(
        "Active Script Host does not support adding an external object via PluginObjectWrapper reference" +
        CORVANE_THROWN_FROM());
}

// Needs a script function "set" on the global object. A null name becomes an empty one, and
// without an invoker the call has no effect.
void CJavaScriptHost::AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) {
    const std::shared_ptr<IScriptOperationInvoker> invoker = GetInvoker();
    if (!invoker) return;
    ScriptVariable nameValue;
    nameValue.value.bstrVal = SysAllocString(name != nullptr ? name : L"");
    nameValue.type = ScriptVariableType_String;
    ScriptVariable objectValue;
    objectValue.object = std::move(object);
    objectValue.type = ScriptVariableType_Object;
    std::shared_ptr<IScriptOperation> none;
    invoker->Invoke(L"set", std::move(nameValue), std::move(objectValue), none);
}

// Starts the engine if there is none, then builds a new wrapper and invoker on each call. Returns
// null if there is no engine or it gives no global object.
std::shared_ptr<IScriptOperationInvoker> CJavaScriptHost::GetInvoker() {
    if (!engine_) Initialize();
    if (!engine_) return nullptr;
    ComPtr<IDispatch> global;
    if (Failed(engine_->GetScriptDispatch(nullptr, global.Put())) || !global) return nullptr;
    return std::make_shared<CScriptOperationInvoker>(std::make_shared<CScriptableObjectDispatchWrapper>(global.Get()),
                                                     nullptr);
}

void CJavaScriptHost::CollectGarbage(bool exhaustive) {
    if (collector_) collector_->CollectGarbage(exhaustive ? SCRIPTGCTYPE_EXHAUSTIVE : SCRIPTGCTYPE_NORMAL);
}

HRESULT CJavaScriptHost::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IActiveScriptSite) {
        *object = static_cast<IActiveScriptSite*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Counts only references to the site. They do not own this object: Release never deletes it.
std::uint32_t CJavaScriptHost::AddRef() { return ++siteReferences_; }

std::uint32_t CJavaScriptHost::Release() {
    const std::uint32_t left = --siteReferences_;
    // The destructor raises destroying_ first, so the release caused by its own Close does not
    // start a Shutdown on a half-destroyed object.
    if (left == 0 && !destroying_) {
        // The caller may be the engine, and a C++ exception must not pass through a COM call.
        try {
            Shutdown();
        } catch (...) {
            CORE_LOG(4, L"Shutting the script host down on its last release failed: %ls",
                     core_tech::v1::describe_current_exception().c_str());
        }
    }
    return left;
}

HRESULT CJavaScriptHost::GetLCID(LCID*) { return E_NOTIMPL; }

// No named items are offered; the output is still nulled so that the caller does not read a stale
// pointer.
HRESULT CJavaScriptHost::GetItemInfo(const wchar_t* name, std::uint32_t, IUnknown** item, ITypeInfo**) {
    if (name == nullptr) {
        CORE_LOG(4, L"pstrName is NULL");
        return E_FAIL;
    }
    if (item == nullptr) {
        CORE_LOG(4, L"ppunkItem is NULL");
        return E_FAIL;
    }
    *item = nullptr;
    return E_NOTIMPL;
}

HRESULT CJavaScriptHost::GetDocVersionString(BSTR*) { return E_NOTIMPL; }

HRESULT CJavaScriptHost::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }

HRESULT CJavaScriptHost::OnStateChange(SCRIPTSTATE) { return S_OK; }

// Only logs the error. S_OK tells the engine that the site has dealt with it.
HRESULT CJavaScriptHost::OnScriptError(IActiveScriptError* error) {
    if (error == nullptr) return S_OK;
    EXCEPINFO info;
    error->GetExceptionInfo(&info);
    // An engine may postpone filling in the texts, so this has to run before the description is
    // read.
    if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
    BSTR lineText = nullptr;
    error->GetSourceLineText(&lineText);
    std::uint32_t context = 0;
    std::uint32_t line = 0;
    std::int32_t column = 0;
    const bool positioned = Succeeded(error->GetSourcePosition(&context, &line, &column));
    const std::wstring description = info.bstrDescription != nullptr ? TextOrEmpty(info.bstrDescription)
                                                                     : L"** unspecified exception description **";
    // Without a position the source line is logged instead, to help find the place.
    if (!positioned) {
        CORE_LOG(4, L"Script errored at unknown line/column. Description: %ls\n\t%ls", description.c_str(),
                 TextOrEmpty(lineText).c_str());
    } else {
        CORE_LOG(4, L"Script errored at Line:%d Column:%d. Description: %ls", static_cast<int>(line),
                 static_cast<int>(column), description.c_str());
    }
    // The strings handed out by the two error calls belong to the caller. Freeing a null BSTR does
    // nothing, so absent ones need no test.
    SysFreeString(lineText);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
    return S_OK;
}

HRESULT CJavaScriptHost::OnEnterScript() { return S_OK; }

HRESULT CJavaScriptHost::OnLeaveScript() { return S_OK; }

}  // namespace Corvane::Script

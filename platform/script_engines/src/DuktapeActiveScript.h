#pragma once

#include "platform/com/ComPtr.h"
#include "platform/script_engines/ActiveScript.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::duktape {

class DuktapeHeap;

// One engine of the class table: Duktape behind the Active Scripting interfaces. Script text compiles when parsed
// (a syntax error fails the parse) and runs once the engine is started; a run-time error goes to the site's
// OnScriptError and fails the call that ran it.
class DuktapeActiveScript final : public IActiveScript, public IActiveScriptParse32, public IActiveScriptGarbageCollector {
public:
    DuktapeActiveScript() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    HRESULT SetScriptSite(IActiveScriptSite* site) override;
    HRESULT SetScriptState(SCRIPTSTATE state) override;
    HRESULT GetScriptState(SCRIPTSTATE* state) override;
    HRESULT Close() override;
    HRESULT GetScriptDispatch(const wchar_t* itemName, IDispatch** dispatch) override;
    HRESULT InterruptScriptThread(std::uint32_t threadId, const EXCEPINFO* exception, std::uint32_t flags) override;

    HRESULT InitNew() override;
    HRESULT ParseScriptText(const wchar_t* code, const wchar_t* itemName, IUnknown* context, const wchar_t* delimiter,
                            std::uint32_t sourceContextCookie, std::uint32_t startingLine, std::uint32_t flags,
                            VARIANT* result, EXCEPINFO* exception) override;

    HRESULT CollectGarbage(std::int32_t type) override;

private:
    ~DuktapeActiveScript();
    bool Running() const noexcept { return state_ == SCRIPTSTATE_STARTED || state_ == SCRIPTSTATE_CONNECTED; }
    HRESULT RunPending();
    HRESULT Run(std::uint32_t pin);

    std::atomic<std::uint32_t> references_{1};
    std::shared_ptr<DuktapeHeap> heap_;
    ComPtr<IActiveScriptSite> site_;
    SCRIPTSTATE state_ = SCRIPTSTATE_UNINITIALIZED;
    // Compiled texts waiting for the start, as pinned functions.
    std::vector<std::uint32_t> pending_;
};

}  // namespace platform::duktape

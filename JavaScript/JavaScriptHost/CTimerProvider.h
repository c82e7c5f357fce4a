#pragma once

#include "JavaScript/JavaScriptHost/CTimerWnd.h"
#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace Corvane::Script {

class IScriptOperationInvoker;

// Scripts' `timer`: setTimeout, setInterval and clearInterval on window timers of the script thread; a due timer
// calls "OnTimeout" of the target the script passed. Ids count up from 1 and skip live ones, so a new timer never
// replaces one that is still set.
class CTimerProvider final : public PluginObjectWrapper, public CTimerWnd {
public:
    explicit CTimerProvider(IScriptEnvironmentFactory& environmentFactory);
    ~CTimerProvider() override;

    // An HRESULT no caller reads; `result` gets the id, or stays empty when no timer could be set.
    virtual std::int32_t AddTimer(std::uint32_t delay, std::shared_ptr<IScriptOperationInvoker> target, bool oneShot,
                                  ScriptVariable& result);
    std::int32_t KillTimer(platform::UINT_PTR id) override;
    void OnTimer(platform::UINT_PTR id) override;

    void ScriptSetTimeout(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptSetInterval(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void ScriptClearInterval(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

    std::size_t LiveTimers() const noexcept { return timers_.size(); }
    // The next id to hand out (tests).
    void SetNextIdForTesting(std::uint32_t id) noexcept { nextId_ = id; }

private:
    struct Entry {
        bool oneShot;
        std::shared_ptr<IScriptOperationInvoker> target;
    };
    void SetFromScript(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv, bool oneShot);
    std::uint32_t NextFreeId();

    std::unordered_map<std::uint32_t, Entry> timers_;
    std::uint32_t nextId_ = 1;
};

}  // namespace Corvane::Script

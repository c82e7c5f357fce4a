/*
 * Turns script calls into window timers and keeps the target and one-shot flag of the timers still
 * set in timers_. A script call goes through SetFromScript to AddTimer, which starts the window
 * timer and records the entry; a later WM_TIMER reaches OnTimer, which looks the id up and calls
 * the target. Create must have made the window before a timer is set, since ticks arrive through
 * it.
 */
#include "JavaScript/JavaScriptHost/CTimerProvider.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "platform/com/HResult.h"

#include <array>

namespace Corvane::Script {
namespace {

constexpr std::uint32_t kMaxTimerId = 0x7FFFFFFF;
constexpr std::uint32_t kSetTimerArguments[] = {kArgInt, kArgAny};
constexpr std::uint32_t kClearArguments[] = {kArgInt};

const std::array<Binding<CTimerProvider>, 3> kTimerBindings = {{
    {L"setTimeout", &CTimerProvider::ScriptSetTimeout},
    {L"setInterval", &CTimerProvider::ScriptSetInterval},
    {L"clearInterval", &CTimerProvider::ScriptClearInterval},
}};

}  // namespace

CTimerProvider::CTimerProvider(IScriptEnvironmentFactory& environmentFactory)
    : PluginObjectWrapper(std::make_shared<SharedContext>(environmentFactory),
                          std::span<const Binding<CTimerProvider>>(),
                          std::span<const Binding<CTimerProvider>>(kTimerBindings)) {}

CTimerProvider::~CTimerProvider() = default;

std::uint32_t CTimerProvider::NextFreeId() {
    while (true) {
        const std::uint32_t id = nextId_;
        // Counting from 1 to 0x7FFFFFFF and back to 1 keeps ids positive as a script int and apart
        // from the 0 by which SetTimer reports failure.
        nextId_ = id >= kMaxTimerId ? 1 : id + 1;
        if (!timers_.contains(id)) return id;
    }
}

std::int32_t CTimerProvider::AddTimer(std::uint32_t delay, std::shared_ptr<IScriptOperationInvoker> target,
                                      bool oneShot, ScriptVariable& result) {
    const std::uint32_t id = NextFreeId();
    // The entry is recorded only after the timer started, so a failure leaves none behind. No tick
    // gets in between, as the thread's message loop has to deliver it.
    if (CTimerWnd::SetTimer(id, delay) == 0) return platform::E_FAIL;
    timers_[id] = Entry{oneShot, std::move(target)};
    result.Clear();
    result.value.intVal = static_cast<std::int32_t>(id);
    result.type = ScriptVariableType_Int;
    return platform::S_OK;
}

std::int32_t CTimerProvider::KillTimer(platform::UINT_PTR id) {
    if (Window() != nullptr) CTimerWnd::KillTimer(id);
    // Erasing the entry also silences a tick that is already queued, since OnTimer no longer finds
    // its id. An unknown id is no error.
    timers_.erase(static_cast<std::uint32_t>(id));
    return platform::S_OK;
}

void CTimerProvider::OnTimer(platform::UINT_PTR id) {
    const auto it = timers_.find(static_cast<std::uint32_t>(id));
    if (it == timers_.end()) return;
    // This copy keeps the target alive when its entry is erased, be it below or by the callback
    // clearing its own interval.
    const std::shared_ptr<IScriptOperationInvoker> target = it->second.target;
    // A one-shot entry is gone before its callback runs, so the callback may set the next timer freely.
    if (it->second.oneShot) KillTimer(id);
    if (!target) return;
    try {
        target->Invoke(L"OnTimeout");
    } catch (...) {
        CORE_LOG(4, L"OnTimeout failure: unspecified exception was caught");
    }
}

void CTimerProvider::SetFromScript(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv, bool oneShot) {
    const std::uint32_t matched = CheckArguments(kSetTimerArguments, argc, argv);
    // A negative delay reads as a huge one, which the window timer clamps.
    const auto delay = static_cast<std::uint32_t>(argv[0].value.intVal);
    std::shared_ptr<IScriptOperationInvoker> target;
    // When only the delay matched, the timer is still set but has no target, and OnTimer returns
    // without a call.
    if (matched > 1) target = argv[1].GetInvoker();
    result.Clear();
    AddTimer(delay, std::move(target), oneShot, result);
}

void CTimerProvider::ScriptSetTimeout(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    SetFromScript(result, argc, argv, true);
}

void CTimerProvider::ScriptSetInterval(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    SetFromScript(result, argc, argv, false);
}

void CTimerProvider::ScriptClearInterval(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    CheckArguments(kClearArguments, argc, argv);
    // Going through uint32 stops sign extension: -1 becomes 0xFFFFFFFF, which is above
    // kMaxTimerId. Ids from setTimeout work here too, as both kinds share timers_.
    KillTimer(static_cast<platform::UINT_PTR>(static_cast<std::uint32_t>(argv[0].value.intVal)));
    result.Clear();
}

}  // namespace Corvane::Script

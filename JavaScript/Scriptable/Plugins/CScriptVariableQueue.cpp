/*
 * Keeps script values in first-in, first-out order and offers them through two sets of methods.
 * Native callers use Front, Back, Push and Pop, and scripts reach the Script methods through
 * kBindings; both work on the same items_. Empty values are turned away in Push, which both sides
 * go through, so an empty result from a read tells a script that the queue has no elements.
 */
#include "JavaScript/Scriptable/Plugins/CScriptVariableQueue.h"

#include "Integration/core_log.h"

namespace Corvane::Script {

namespace {

void SetBool(ScriptVariable& result, bool flag) {
    result.Clear();
    result.value.boolVal = flag;
    result.type = ScriptVariableType_Bool;
}

}  // namespace

const std::array<Binding<CScriptVariableQueue>, 6> CScriptVariableQueue::kBindings = {{
    {L"IsEmpty", &CScriptVariableQueue::ScriptIsEmpty},
    {L"Size", &CScriptVariableQueue::ScriptSize},
    {L"Front", &CScriptVariableQueue::ScriptFront},
    {L"Back", &CScriptVariableQueue::ScriptBack},
    {L"Push", &CScriptVariableQueue::ScriptPush},
    {L"Pop", &CScriptVariableQueue::ScriptPop},
}};

CScriptVariableQueue::CScriptVariableQueue(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CScriptVariableQueue>>(kBindings)) {}

std::shared_ptr<ScriptVariable> CScriptVariableQueue::Front() {
    if (items_.empty()) return nullptr;
    // The caller gets its own copy, which stays valid after the element is popped.
    return std::make_shared<ScriptVariable>(items_.front());
}

std::shared_ptr<ScriptVariable> CScriptVariableQueue::Back() {
    if (items_.empty()) return nullptr;
    return std::make_shared<ScriptVariable>(items_.back());
}

bool CScriptVariableQueue::Push(const ScriptVariable& value) {
    if (value.type == ScriptVariableType_Empty) {
        CORE_LOG(2, L"Tried to push an empty element. Going to ignore element");
        return false;
    }
    // New values join at the back and Pop takes from the front: after pushing 1, 2 and 3, Front
    // gives 1 and Back gives 3, and one Pop makes 2 the front.
    items_.push_back(value);
    return true;
}

bool CScriptVariableQueue::Pop() {
    if (items_.empty()) return false;
    items_.pop_front();
    return true;
}

void CScriptVariableQueue::ScriptIsEmpty(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    SetBool(result, IsEmpty());
}

void CScriptVariableQueue::ScriptSize(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    result.value.intVal = static_cast<std::int32_t>(Size());
    result.type = ScriptVariableType_Int;
}

void CScriptVariableQueue::ScriptFront(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    // Copies straight from items_, without the extra shared object that Front makes for native
    // callers. An empty queue leaves the result cleared and raises no error.
    if (!items_.empty()) result = items_.front();
}

void CScriptVariableQueue::ScriptBack(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    result.Clear();
    if (!items_.empty()) result = items_.back();
}

void CScriptVariableQueue::ScriptPush(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    // A call without arguments hands Push a default-made value, so the check there stays the only
    // place that decides what is accepted.
    const bool pushed = argc > 0 && argv != nullptr ? Push(argv[0]) : Push(ScriptVariable());
    SetBool(result, pushed);
}

void CScriptVariableQueue::ScriptPop(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    // The script learns only whether an element was removed, so it has to read Front before Pop if
    // it wants the value.
    SetBool(result, Pop());
}

}  // namespace Corvane::Script

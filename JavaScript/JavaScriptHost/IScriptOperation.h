#pragma once

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class IScriptableObject;
class ScriptVariable;

// Wait results.
inline constexpr std::uint32_t kScriptOperationSucceeded = 0;
inline constexpr std::uint32_t kScriptOperationFailed = 1;
inline constexpr std::uint32_t kScriptOperationCancelled = 2;
inline constexpr std::uint32_t kScriptOperationTimedOut = 4;

// One queued call of a named method.
class IScriptOperation {
public:
    virtual bool Cancel() = 0;
    // 0 done (result copied), 1 failed, 2 cancelled, 4 still pending at the time-out (0xFFFFFFFF: no limit).
    virtual std::uint32_t Wait(std::uint32_t timeoutMilliseconds, ScriptVariable& result) = 0;
    virtual bool Execute() = 0;
    virtual std::shared_ptr<IScriptableObject> GetTarget() = 0;
    virtual ~IScriptOperation() = default;
};

}  // namespace Corvane::Script

#pragma once

#include <cstdint>
#include <memory>

namespace Corvane::Script {

class IScriptOperation;

// Runs queued operations one at a time on the script thread, pumping the thread's messages in between.
class IScriptOperationDispatcher {
public:
    // Until the stop event (a descriptor, readable when set) is set; returns the wait result minus 2.
    virtual std::int32_t Run(int stopEvent) = 0;
    virtual bool Post(std::shared_ptr<IScriptOperation> operation) = 0;
    virtual bool IsScriptThread() = 0;
    virtual ~IScriptOperationDispatcher() = default;
};

}  // namespace Corvane::Script

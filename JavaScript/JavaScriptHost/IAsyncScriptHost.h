#pragma once

#include <memory>

namespace Corvane::Script {

class IScriptOperationInvoker;

// The script thread, as its owner sees it.
class IAsyncScriptHost {
public:
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual std::shared_ptr<IScriptOperationInvoker> GetInvoker() = 0;
    virtual ~IAsyncScriptHost() = default;
};

}  // namespace Corvane::Script

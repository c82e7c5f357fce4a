#pragma once

#include <string>

namespace InstallCore {

// Lets the page bridge send a message to the page without knowing the presenter. One slot and no virtual
// destructor: nobody owns an object through this interface, so the destructor is protected.
class ScriptAsyncInvoker {
public:
    virtual void InvokeScriptAsync(const std::wstring& function, const std::wstring& argument) = 0;

protected:
    ScriptAsyncInvoker() = default;
    ScriptAsyncInvoker(const ScriptAsyncInvoker&) = default;
    ScriptAsyncInvoker& operator=(const ScriptAsyncInvoker&) = default;
    ~ScriptAsyncInvoker() = default;
};

}  // namespace InstallCore

#pragma once

#include <cstdint>

namespace InstallCore {

// What the flow calls on the user interface. Shared with presenter libraries loaded at run time, which call and
// implement it through the virtual table: the declaration order below is the slot order and must not change,
// and the destructor stays last. Texts are NUL-terminated wide strings.
class IWebViewPresenter {
public:
    virtual void Minimize() = 0;
    // Closes the window; the presenter's run ends.
    virtual void Exit() = 0;
    // Runs a page function with string arguments and returns before the script runs.
    virtual void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments,
                                   std::int32_t argumentCount) = 0;
    // While disabled, close requests are ignored.
    virtual void EnableClose(bool enable) = 0;
    virtual ~IWebViewPresenter() = default;
};

}  // namespace InstallCore

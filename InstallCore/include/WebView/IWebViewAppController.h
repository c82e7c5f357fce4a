#pragma once

#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"

#include <cstdint>

namespace InstallCore {

// What a presenter asks of the application. Presenter libraries receive it through their entry and call it
// through the virtual table: the declaration order below is the slot order and must not change, and the
// destructor stays last. Implementations may add slots after it; callers across the library boundary never
// use them.
class IWebViewAppController {
public:
    virtual bool IsSilentMode() = 0;
    virtual bool IsRightToLeft() = 0;
    virtual bool IsDevToolsEnabled() = 0;
    // The flow that drives this presenter (which may be null); borrowed until the presenter calls
    // ReleasePresenter on it.
    virtual IWebViewFlow* GetFlow(IWebViewPresenter* presenter) = 0;
    // Records an installer result code.
    virtual void SetAppError(std::int32_t error) = 0;
    // The most recently recorded code, 0 when none was recorded.
    virtual std::int32_t GetAppError() = 0;
    // Client size of the presenter window in 96-dpi pixels.
    virtual void GetWindowSize(std::int32_t& width, std::int32_t& height) = 0;
    // The per-run working folder, valid for the life of the process.
    virtual const wchar_t* GetWorkingDirectory() = 0;
    virtual bool IsReskinEnabled() = 0;
    virtual ~IWebViewAppController() = default;
};

}  // namespace InstallCore

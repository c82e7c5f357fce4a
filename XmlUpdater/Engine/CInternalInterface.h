#pragma once

#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// A loaded test hook as the engine sees it. Dispatch throws std::runtime_error("XML hound handler failed.") when
// the hook reports an error.
class CInternalInterface {
public:
    virtual ~CInternalInterface() = default;
    virtual bool Initialize(const std::string& arguments) = 0;
    virtual bool Exit() = 0;
    virtual void Notify(const char* event, const std::wstring& text) = 0;
    virtual void Dispatch(const char* event, const std::string* data) = 0;
    virtual std::string Answer() const = 0;
};

// Makes the process's hook on first use; null means there is none. Production programs install no loader, so
// every hook question gets its neutral answer there.
using HookLoader = std::unique_ptr<CInternalInterface> (*)();

}  // namespace XMLUpdater::v3

#pragma once

#include "JavaScript/JavaScriptHost/IGetScriptOperationInvoker.h"
#include "platform/com/IDispatch.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

namespace Corvane::Script {

class IScriptOperationInvoker;

// A native object as the engine sees it: every name is accepted and becomes a method call on the invoker, which
// runs at once on the script thread. One reference count serves both faces; it starts at 0.
class CDispWrapper final : public platform::IDispatch, public IGetScriptOperationInvoker {
public:
    explicit CDispWrapper(std::shared_ptr<IScriptOperationInvoker> invoker) noexcept;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT GetTypeInfoCount(std::uint32_t* count) override;
    platform::HRESULT GetTypeInfo(std::uint32_t index, platform::LCID locale, platform::ITypeInfo** info) override;
    platform::HRESULT GetIDsOfNames(platform::REFIID reserved, wchar_t** names, std::uint32_t count,
                                    platform::LCID locale, platform::DISPID* ids) override;
    platform::HRESULT Invoke(platform::DISPID member, platform::REFIID reserved, platform::LCID locale,
                             std::uint16_t flags, platform::DISPPARAMS* params, platform::VARIANT* result,
                             platform::EXCEPINFO* exception, std::uint32_t* argumentError) override;

    std::shared_ptr<IScriptOperationInvoker> GetInvoker() override { return invoker_; }

private:
    ~CDispWrapper() = default;

    std::atomic<std::uint32_t> references_{0};
    std::shared_ptr<IScriptOperationInvoker> invoker_;
    platform::DISPID lastId_ = 1;
    std::unordered_map<platform::DISPID, std::wstring> names_;
};

}  // namespace Corvane::Script

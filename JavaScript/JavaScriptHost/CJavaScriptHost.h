#pragma once

#include "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.h"
#include "platform/com/ComPtr.h"
#include "platform/script_engines/ActiveScript.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Corvane::Script {

// The host over an Active Scripting engine of the class table. Engine type 0 tries the Chakra class, then JScript9,
// then the class of "jscript"; 1 only Chakra; 4 JScript9, then "jscript". The site's first reference is the host's
// own; when the last one goes, the host shuts down (it is not freed: its factory owns it).
class CJavaScriptHost final : public SignatureVerifyingScriptHostBase, public platform::IActiveScriptSite {
public:
    explicit CJavaScriptHost(std::uint32_t engineType) noexcept : engineType_(engineType) {}
    ~CJavaScriptHost() override;
    CJavaScriptHost(const CJavaScriptHost&) = delete;
    CJavaScriptHost& operator=(const CJavaScriptHost&) = delete;

    bool Initialize() override;
    void Shutdown() override;
    void AddObject(const wchar_t* name, PluginObjectWrapper& object) override;
    void AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) override;
    std::shared_ptr<IScriptOperationInvoker> GetInvoker() override;
    std::shared_ptr<IScriptOperationDispatcher> GetDispatcher() override { return dispatcher_; }
    void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) override {
        dispatcher_ = std::move(dispatcher);
    }
    void CollectGarbage(bool exhaustive) override;
    void AddScriptUnverified(const wchar_t* text, const wchar_t* sourceName) override;

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT GetLCID(platform::LCID* locale) override;
    platform::HRESULT GetItemInfo(const wchar_t* name, std::uint32_t returnMask, platform::IUnknown** item,
                                  platform::ITypeInfo** type) override;
    platform::HRESULT GetDocVersionString(platform::BSTR* version) override;
    platform::HRESULT OnScriptTerminate(const platform::VARIANT* result, const platform::EXCEPINFO* exception) override;
    platform::HRESULT OnStateChange(platform::SCRIPTSTATE state) override;
    platform::HRESULT OnScriptError(platform::IActiveScriptError* error) override;
    platform::HRESULT OnEnterScript() override;
    platform::HRESULT OnLeaveScript() override;

private:
    bool CreateEngine();

    std::shared_ptr<IScriptOperationDispatcher> dispatcher_;
    platform::ComPtr<platform::IActiveScriptGarbageCollector> collector_;
    platform::ComPtr<platform::IActiveScript> engine_;
    platform::ComPtr<platform::IActiveScriptParse32> parser_;
    std::atomic<std::uint32_t> siteReferences_{1};
    bool initialised_ = false;
    bool destroying_ = false;
    std::uint32_t engineType_;
};

}  // namespace Corvane::Script

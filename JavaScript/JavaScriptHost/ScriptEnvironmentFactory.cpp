#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"

#include "JavaScript/JavaScriptHost/ActiveScriptPluginObjectWrapperImpl.h"
#include "JavaScript/JavaScriptHost/CJavaScriptHost.h"

namespace Corvane::Script {

ScriptEnvironmentFactory::~ScriptEnvironmentFactory() { DropHost(); }

void ScriptEnvironmentFactory::DropHost() noexcept {
    if (!host_) return;
    // The host's own site reference: the last one shuts it down once no engine holds the site.
    host_->Release();
    host_.reset();
}

IScriptHost* ScriptEnvironmentFactory::GetScriptHost() {
    if (host_) return host_.get();
    auto host = std::make_unique<CJavaScriptHost>(engineType_);
    DropHost();
    host_ = std::move(host);
    return host_->Initialize() ? host_.get() : nullptr;
}

std::unique_ptr<internal::IPluginObjectWrapperImpl> ScriptEnvironmentFactory::CreatePluginObjectWrapperImpl() {
    return std::make_unique<internal::ActiveScriptPluginObjectWrapperImpl>(host_.get());
}

}  // namespace Corvane::Script

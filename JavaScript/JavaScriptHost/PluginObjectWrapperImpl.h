#pragma once

#include "JavaScript/JavaScriptHost/IPluginObjectWrapperImpl.h"

#include <string>

namespace Corvane::Script::internal {

// The part every engine half shares: the text of the last failed call (UTF-8).
class PluginObjectWrapperImpl : public IPluginObjectWrapperImpl {
public:
    std::wstring GetLastErrorMessage() override;

protected:
    std::string lastError_;
};

}  // namespace Corvane::Script::internal

/*
 * Widens the stored UTF-8 error text afresh on each call and leaves lastError_ unchanged.
 */
#include "JavaScript/JavaScriptHost/PluginObjectWrapperImpl.h"

#include "platform/text/TextEncoding.h"

namespace Corvane::Script::internal {

std::wstring PluginObjectWrapperImpl::GetLastErrorMessage() { return platform::Utf8ToWide(lastError_); }

}  // namespace Corvane::Script::internal

#include "AnalyticsCore/Macros/ShlObjAPI.h"

#include "platform/native/Environment.h"

namespace AnalyticsCore {

platform::HRESULT ShlObjAPI::GetKnownFolderPath(const platform::GUID& id, std::uint32_t flags,
                                                platform::TokenHandle, std::wstring& path) {
    // Only the calling thread's user is ever asked for: no caller passes a token.
    return platform::GetKnownFolderPath(id, flags, path);
}

}  // namespace AnalyticsCore

#pragma once

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/native/ProcessQuery.h"

#include <cstdint>
#include <string>

namespace AnalyticsCore {

// The known-folder query, replaceable so that tests can make a folder unresolvable.
class ShlObjAPI {
public:
    virtual ~ShlObjAPI() = default;
    // The folder of a known-folder id on this machine; a negative result leaves `path` unspecified.
    virtual platform::HRESULT GetKnownFolderPath(const platform::GUID& id, std::uint32_t flags,
                                                 platform::TokenHandle token, std::wstring& path);
};

}  // namespace AnalyticsCore

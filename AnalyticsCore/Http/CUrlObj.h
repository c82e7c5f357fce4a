#pragma once

#include "AnalyticsCore/Http/CUrlBase.h"

#include <cstddef>

namespace AnalyticsCore {

template <class Parser>
class CUrlObj;

// Splits a URL with the system's one URL reader into decoded parts, and keeps the normalised URL for log lines. Each part has the size limit of the buffers the Windows cracker was given; a longer part fails.
template <>
class CUrlObj<CUrlImpl::WinHttpUrlParser> : public CUrlImpl::CUrlBase {
public:
    static constexpr std::size_t kMaximumCanonicalUrl = 2048;
    static constexpr std::size_t kMaximumScheme = 32;
    static constexpr std::size_t kMaximumHost = 256;
    static constexpr std::size_t kMaximumUserName = 128;
    static constexpr std::size_t kMaximumPassword = 128;
    static constexpr std::size_t kMaximumPath = 2048;
    static constexpr std::size_t kMaximumExtraInfo = 2048;

    explicit CUrlObj(std::wstring url) : CUrlBase(std::move(url)) {}

    bool Parse() override;
};

using CUrl = CUrlObj<CUrlImpl::WinHttpUrlParser>;

}  // namespace AnalyticsCore

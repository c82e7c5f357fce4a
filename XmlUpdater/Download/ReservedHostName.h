#pragma once

#include <string_view>

namespace XMLUpdater::v3 {

// Whether a host name lies under the reserved top-level name "invalid" (RFC 6761): such names never resolve, so
// the HTTP layers fail them with the resolve error at once instead of sending a DNS query that can only time out.
// Letter case and one trailing dot are ignored.
bool IsReservedInvalidHost(std::string_view host) noexcept;
bool IsReservedInvalidHost(std::wstring_view host) noexcept;

}  // namespace XMLUpdater::v3

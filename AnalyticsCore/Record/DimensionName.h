#pragma once

namespace Orlix::Analytics::internal {

// True for names reserved to the record path: at least two characters, the first two "__". False for null.
bool IsPrivateDimensionName(const wchar_t* name) noexcept;

}  // namespace Orlix::Analytics::internal

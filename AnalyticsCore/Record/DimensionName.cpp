/*
 * Checks for the two-underscore prefix; the tests run left to right, so an empty or one-character
 * name is not read past its terminator.
 */
#include "AnalyticsCore/Record/DimensionName.h"

namespace Orlix::Analytics::internal {

bool IsPrivateDimensionName(const wchar_t* name) noexcept {
    return name != nullptr && name[0] == L'_' && name[1] == L'_';
}

}  // namespace Orlix::Analytics::internal

#pragma once

#include <system_error>

namespace XMLUpdater::v3 {

// The category of the Windows HTTP error numbers (12000 to 12193) that downloads report, named
// "winhttp_category". Its messages are the stack's usual texts for the numbers this engine produces.
const std::error_category& winhttp_category() noexcept;

// The category an HTTP failure number belongs to: winhttp_category from 12000 to 12193, the system's otherwise.
std::error_code MakeHttpErrorCode(int code) noexcept;

}  // namespace XMLUpdater::v3

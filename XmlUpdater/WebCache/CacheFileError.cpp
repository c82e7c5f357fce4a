/*
 * Converts errno values and standard error codes into codes of the win32 category, passing the
 * caller's special meanings on to the conversion.
 */
#include "XmlUpdater/WebCache/CacheFileError.h"

#include "core_tech/error_category.h"

namespace XMLUpdater::v3 {

std::error_code CacheFileError(int error, std::initializer_list<platform::ErrnoMeanings> meanings) noexcept {
    return core_tech::v1::make_win32_error(platform::Win32ErrorFromErrno(error, meanings));
}

std::error_code CacheFileError(const std::error_code& error,
                               std::initializer_list<platform::ErrnoMeanings> meanings) noexcept {
    // The category is tested first so that a number from a foreign category is not taken for an
    // errno.
    if (error.category() != std::generic_category() && error.category() != std::system_category()) return error;
    return core_tech::v1::make_win32_error(platform::Win32ErrorFromErrorCode(error, meanings));
}

}  // namespace XMLUpdater::v3

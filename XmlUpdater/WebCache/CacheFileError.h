#pragma once

#include "platform/core/ErrnoCodes.h"

#include <initializer_list>
#include <system_error>

namespace XMLUpdater::v3 {

// A file error of the web cache as the system reports it: the system's code of the errno (the one errno table) in
// the win32 category, so that a command's "System error" line and its error value carry the system's code and
// text (a refused write is 5, "Access is denied.").
std::error_code CacheFileError(int error, std::initializer_list<platform::ErrnoMeanings> meanings = {}) noexcept;
// The same for an error code of a platform call; a code of another category passes unchanged.
std::error_code CacheFileError(const std::error_code& error,
                               std::initializer_list<platform::ErrnoMeanings> meanings = {}) noexcept;

}  // namespace XMLUpdater::v3

#pragma once

#include "platform/core/UniqueFd.h"

#include <system_error>

// A fresh tmpfs that no path reaches: made by root and held by its descriptor (openat, mkdirat and the rest work
// through it) until a mount namespace attaches it (move_mount); it goes when the last holder lets it go.
namespace platform {

struct DetachedTmpfsOptions {
    const char* mode = "0755";  // of its root folder, as tmpfs reads it (octal text)
    const char* size = "10%";   // its bound, as tmpfs reads it ("64m", "10%")
};

// nosuid and nodev always. Invalid with `error` when the kernel refused.
UniqueFd MakeDetachedTmpfs(const DetachedTmpfsOptions& options, std::error_code& error);

}  // namespace platform

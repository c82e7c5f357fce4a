#pragma once

#include "platform/core/UniqueFd.h"

#include <string>
#include <system_error>

// A connection to this process's Wayland compositor, made here and handed to a program that cannot reach the
// compositor's socket itself (it lies in root's runtime folder); the program finds it through WAYLAND_SOCKET.
namespace platform {

// Connects to $WAYLAND_DISPLAY (a name in $XDG_RUNTIME_DIR, or an absolute path). Invalid with `error` when no
// compositor is named (no_such_file_or_directory) or the connection fails; `socketPath` says what was tried.
UniqueFd ConnectWaylandCompositor(std::string& socketPath, std::error_code& error);

}  // namespace platform

/*
 * Finds the compositor's socket from the environment and connects to it, returning an empty
 * descriptor and an error code on failure. An unset and an empty variable count the same.
 */
#include "platform/desktop/WaylandConnection.h"

#include "platform/com/LocalSocket.h"
#include "platform/process/EnvironmentVariables.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace platform {

UniqueFd ConnectWaylandCompositor(std::string& socketPath, std::error_code& error) {
    socketPath.clear();
    const auto display = ReadEnvironmentVariable("WAYLAND_DISPLAY");
    if (!display || display->empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    std::filesystem::path path(*display);
    if (!path.is_absolute()) {
        const auto runtime = ReadEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!runtime || runtime->empty()) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
            return {};
        }
        // A bare name such as wayland-0 is looked up in the runtime folder; an absolute path skips
        // this step.
        path = std::filesystem::path(*runtime) / path;
    }
    // Set before connecting, so the caller has the path even when opening or connecting fails.
    socketPath = path.string();
    UniqueFd folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    return ConnectLocalStream(folder.Get(), path.filename().string(), error);
}

}  // namespace platform

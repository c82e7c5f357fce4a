#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <string>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

// The folder of the installer's pipes, <root>/run/qdx/pipes, and the file names of the sockets in it.
//
// The folder belongs to root with mode 0711: others may reach a socket whose name they were told, but cannot list
// the folder or plant anything in it. Both ends reach a socket through the folder's descriptor
// (/proc/self/fd/N/<name>), so neither the machine root's length nor a link planted on the way matters.
namespace platform {

// Where the folder is, for messages.
std::filesystem::path PipesFolderPath();

// Root makes the folder when it is missing; other callers only open it. Invalid descriptor and `error` on failure.
UniqueFd OpenPipesFolder(std::error_code& error);

// A socket's file name for a pipe id: the lower-case hexadecimal SHA-256 of the id's text (64 characters), short
// enough for a socket address whatever the id's length.
std::string PipeSocketName(std::string_view pipeId);

// The address text of a socket `name` inside the open folder `folderFd`.
std::string PipeSocketAddress(int folderFd, const std::string& name);

// Root, for a user whose runs are over: removes the sockets in the folder that belong to `uid` (a listening socket
// is given to the one user that may connect, and its file stays when its server was killed). `removed` gets each
// one removed; false with `problem` set when one stayed or the folder could not be read.
bool RemovePipeSocketsOfUser(std::uint32_t uid, std::vector<std::string>& removed, std::string& problem);

}  // namespace platform

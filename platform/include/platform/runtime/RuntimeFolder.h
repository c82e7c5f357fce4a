#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <string>
#include <system_error>

// Runtime folders for the system's named objects (mutexes, pipes, events), the stand-ins for the Windows object
// namespaces: the machine folder is the global namespace, a session folder the namespace of one login session.
//
// Modes, chosen so that no other user can plant or replace an object:
// - <root>/run/qdx                     0755, owned by root (or by the user who made a private test root)
// - <root>/run/qdx/sessions            01777: every user can make the folder of their session, the sticky bit keeps
//                                      them from removing or renaming folders of other users
// - <root>/run/qdx/sessions/<session>  0700, owned by the session's login user (a root process that makes it hands
//                                      it to that user, so the user's own programs in the session can use it)
// The way there is walked from the machine root one component at a time (platform/filesystem/CheckedFolder.h): a link
// or a folder others may change anywhere on it is refused. An existing folder is used only when it is a real folder
// owned by the caller, by root or by the session's user; a write bit for others beyond these modes is taken back.
// Whatever else lies where a session folder belongs was planted (a folder of another owner, a link, a file, a
// FIFO): root swaps a fresh folder in and keeps the planted entry beside it under a name nobody can foresee, so no
// user stops root's run with it; other callers fail (permission_denied, or ELOOP / ENOTDIR for a non-folder).
namespace platform {

// <root>/run/qdx, created on demand. Empty on failure.
std::filesystem::path MachineRuntimeFolder();
std::filesystem::path MachineRuntimeFolder(std::error_code& error);

// <root>/run/qdx/sessions/<session id>, created on demand. Empty on failure.
std::filesystem::path SessionRuntimeFolder();
std::filesystem::path SessionRuntimeFolder(std::error_code& error);

// The same folders as open descriptors: what lies inside is opened relative to them, never by path again.
UniqueFd OpenMachineRuntimeFolder(std::error_code& error);
UniqueFd OpenSessionRuntimeFolder(std::error_code& error);

// The kernel's audit session of this process as decimal text; "0" when there is none (no file, or the unset value
// 4294967295).
std::string CurrentSessionId();

}  // namespace platform

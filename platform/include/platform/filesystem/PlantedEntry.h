#pragma once

#include <string>

// What someone else put at a name where root makes its own entry, in a folder others may write (the sessions
// folder) or may once have written: moved aside as it is, never opened, followed or removed, so its owner finds it.
namespace platform {

// "<name>.planted-<24 hex digits>": a name nobody can foresee and so hold ready in a folder others may write.
// Empty, with an errno value in `error`, when no random bytes could be had.
std::string PlantedAsideName(const std::string& name, int& error);

// Renames what lies at `name` in the folder to such a name, never replacing anything. False with an errno value.
bool MoveEntryAside(int folderFd, const std::string& name, int& error) noexcept;

}  // namespace platform

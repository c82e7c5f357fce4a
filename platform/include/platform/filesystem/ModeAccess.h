#pragma once

#include "platform/process/Process.h"
#include "platform/volume/DirectoryFiles.h"

#include <string>

// What a file's or folder's mode bits grant a process other than root, picked as the kernel picks them: the owner's
// bits for its owner, the group's bits only for a member of its group (the process's own group or one of its
// supplementary groups), others' bits for the rest. One class only: an owner whose own bits refuse is refused though
// others' would allow. POSIX ACLs are not read: a file with named-user or named-group entries, or a mask, may be
// judged otherwise than the kernel judges it.
namespace platform {

inline constexpr unsigned kModeRead = 4;
inline constexpr unsigned kModeWrite = 2;
inline constexpr unsigned kModeRun = 1;  // run a file, enter a folder

// The bits (kModeRead, kModeWrite, kModeRun) that `facts`' mode grants `who`.
unsigned ModeGrants(const EntryFacts& facts, const ProcessCredentials& who) noexcept;

// The permission bits as a refusal names them: four octal digits ("0750").
std::string ModeText(unsigned mode);

}  // namespace platform

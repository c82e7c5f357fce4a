#pragma once

#include "platform/process/Process.h"

#include <cstdint>

// Whose rights a process runs with: the stand-ins for the process token and for a token lowered to the desktop
// user's ("medium") level.
namespace platform {

// This process's real user, group and supplementary groups.
ProcessCredentials CurrentCredentials();

// The desktop user this program acts for: SUDO_UID/SUDO_GID or PKEXEC_UID when root was reached through them;
// otherwise this process's own user when it is not root; otherwise the unprivileged user "nobody" (65534).
ProcessCredentials DesktopUserCredentials();

// True when this process runs as root (the "administrator").
bool IsPrivileged();

// The user whose rights this process acts with now (its effective uid).
std::uint32_t EffectiveUserId();

}  // namespace platform

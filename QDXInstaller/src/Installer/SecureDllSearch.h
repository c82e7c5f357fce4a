#pragma once

namespace Installer {

// Restricts library loading before anything else of the program runs: the current folder is never searched and
// the loader variables (LD_LIBRARY_PATH, LD_PRELOAD, LD_AUDIT) are not passed on. It runs as a static initialiser
// of the program and records whether it succeeded; it logs nothing itself (logging has not started yet).
bool EnableSecureDllSearch() noexcept;

// True when the static initialiser restricted the library search.
bool IsSecureDllLoadingEnabled() noexcept;

}  // namespace Installer

#pragma once

#include <filesystem>
#include <string>

namespace InstallCore {

// Removes the folder the running program was started from when that folder is an extraction folder of the setup
// program: directly under ProgramData and named with the prefix. A running program's files can be removed on
// Linux, so everything goes at once; what cannot go now is handed to the pending-delete list for the next start.
// The folder is reached through the checked walk from the machine root, never by following a link.
class ProcessDirectoryCleanup {
public:
    // `processFolder`: the folder to consider; empty means the running program's own (tests name another).
    ProcessDirectoryCleanup(bool enabled, std::wstring prefix, std::wstring processFolder = {});
    // Runs Cleanup; a failure is logged.
    virtual ~ProcessDirectoryCleanup();
    ProcessDirectoryCleanup(const ProcessDirectoryCleanup&) = delete;
    ProcessDirectoryCleanup& operator=(const ProcessDirectoryCleanup&) = delete;

    // True when disabled, when the folder is not an extraction folder (nothing is touched), when it is gone, or
    // when what remains was registered for later. Never throws.
    bool Cleanup();

    // Read when the clean-up runs.
    bool enabled;
    std::wstring prefix;

private:
    std::wstring processFolder_;
};

}  // namespace InstallCore

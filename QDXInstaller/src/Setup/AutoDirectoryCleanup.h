#pragma once

#include <string>

namespace InstallCore {

// Deletes a folder tree when destroyed while armed (links inside are removed, never followed); what cannot go now
// is handed to the machine's pending-delete list.
class AutoDirectoryCleanup {
public:
    explicit AutoDirectoryCleanup(std::wstring folder, bool armed = true) : armed(armed), folder(std::move(folder)) {}
    virtual ~AutoDirectoryCleanup();
    AutoDirectoryCleanup(const AutoDirectoryCleanup&) = delete;
    AutoDirectoryCleanup& operator=(const AutoDirectoryCleanup&) = delete;

    // True when disarmed, when the folder is gone or was never there, or when what remains is registered for later.
    bool Cleanup();

    bool armed;
    std::wstring folder;
};

}  // namespace InstallCore

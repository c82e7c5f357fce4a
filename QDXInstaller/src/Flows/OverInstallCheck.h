#pragma once

namespace Installer {

// Whether the product is already installed, by the install folder recorded in its machine key. Made anew for
// every run.
class OverInstallCheck {
public:
    OverInstallCheck() = default;
    OverInstallCheck(const OverInstallCheck&) = delete;
    OverInstallCheck& operator=(const OverInstallCheck&) = delete;

    virtual ~OverInstallCheck() = default;
    // False only when the recorded install folder exists. A file (or any other non-folder) standing at that
    // path means no installation; it is never removed.
    virtual bool Check();
};

}  // namespace Installer

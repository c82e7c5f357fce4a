#pragma once

#include <string>

namespace Installer {

// The product's data folder under ProgramData, writable by root only.
class SecureFolder {
public:
    SecureFolder() = default;
    SecureFolder(const SecureFolder&) = delete;
    SecureFolder& operator=(const SecureFolder&) = delete;
    virtual ~SecureFolder() = default;

    // Makes (or, with replaceExisting, remakes) ProgramData/<relativePath> and leaves it root-owned, without ACL
    // entries and without write access for group and others. A link anywhere on the way, or a folder someone
    // else owns, is never used. True when the folder is there and restricted.
    virtual bool Create(const std::wstring& relativePath, bool replaceExisting);
};

}  // namespace Installer

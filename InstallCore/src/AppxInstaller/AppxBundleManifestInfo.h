/*
 * Carries a bundle's identity as one copyable value from the bundle reader to the installer and
 * the command.
 */
#pragma once

#include <string>

namespace InstallCore {

// Who a bundle file is, as its manifest says; empty until a reader fills it.
class AppxBundleManifestInfo {
public:
    AppxBundleManifestInfo() = default;
    // Takes the texts by value and moves them in, so temporaries are not copied again. All five
    // are wide strings, so the compiler will not notice two swapped arguments; keep the order full
    // name, name, family name, publisher, version.
    AppxBundleManifestInfo(std::wstring fullName, std::wstring name, std::wstring familyName, std::wstring publisher,
                           std::wstring version)
        : fullName_(std::move(fullName)), name_(std::move(name)), familyName_(std::move(familyName)),
          publisher_(std::move(publisher)), version_(std::move(version)) {}
    virtual ~AppxBundleManifestInfo() = default;
    AppxBundleManifestInfo(const AppxBundleManifestInfo&) = default;
    AppxBundleManifestInfo& operator=(const AppxBundleManifestInfo&) = default;

    // The getters return copies, which stay valid after this object is reassigned or destroyed.
    virtual std::wstring FullName() const { return fullName_; }
    virtual std::wstring Name() const { return name_; }
    virtual std::wstring FamilyName() const { return familyName_; }
    virtual std::wstring Publisher() const { return publisher_; }
    // Four decimal numbers joined by '.'.
    virtual std::wstring Version() const { return version_; }

private:
    std::wstring fullName_;
    std::wstring name_;
    std::wstring familyName_;
    std::wstring publisher_;
    std::wstring version_;
};

}  // namespace InstallCore

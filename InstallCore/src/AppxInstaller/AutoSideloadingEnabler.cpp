/*
 * Turns a machine-wide policy value on for the life of an object and then undoes the change.
 * Enable records what it found, or that it had to create the key, before it writes 1; Restore
 * picks one of three ways back from those records. The destructor calls Restore unless an earlier
 * call already succeeded.
 */
#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"

#include "platform/registry/Registry.h"

#include <memory>

namespace InstallCore {
namespace {

// The 64-bit view must be named here and in Restore alike, or a 32-bit process would be redirected
// to another copy of the key.
constexpr platform::REGSAM kAccess = platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY;

struct KeyClose {
    void operator()(platform::RegistryKeyObject* key) const { platform::RegCloseKey(key); }
};
using Key = std::unique_ptr<platform::RegistryKeyObject, KeyClose>;

platform::LSTATUS WriteNumber(platform::HKEY key, std::uint32_t value) {
    return platform::RegSetValueEx(key, AutoSideloadingEnabler::kValue, 0, platform::REG_DWORD,
                                   reinterpret_cast<const std::uint8_t*>(&value), sizeof(value));
}

}  // namespace

AutoSideloadingEnabler::~AutoSideloadingEnabler() {
    // During destruction this runs this class's own Restore, not an override, and its status is
    // dropped.
    if (!restored_) Restore();
}

platform::LSTATUS AutoSideloadingEnabler::Enable() {
    platform::HKEY raw = nullptr;
    platform::LSTATUS status = platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0, kAccess, &raw);
    if (status == platform::ERROR_FILE_NOT_FOUND) {
        status = platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0, nullptr,
                                          platform::REG_OPTION_NON_VOLATILE, kAccess, nullptr, &raw, nullptr);
        // Makes Restore clear the key instead of looking for an old value, which a new key cannot
        // have.
        if (status == platform::ERROR_SUCCESS) keyCreated_ = true;
    }
    if (status != platform::ERROR_SUCCESS) return status;
    const Key key(raw);
    platform::DWORD type = 0;
    std::uint32_t value = 0;
    platform::DWORD size = sizeof(value);
    if (platform::RegQueryValueEx(key.get(), kValue, nullptr, &type, reinterpret_cast<std::uint8_t*>(&value),
                                  &size) == platform::ERROR_SUCCESS &&
        type == platform::REG_DWORD && size == sizeof(value)) {
        // The separate flag tells an old value of 0, which is written back, from no value at all,
        // which is deleted.
        previousValue_ = value;
        previousExisted_ = true;
    }
    // Set before the write, so that the destructor still cleans up if the write fails.
    restored_ = false;
    return WriteNumber(key.get(), 1);
}

platform::LSTATUS AutoSideloadingEnabler::Restore() {
    platform::HKEY raw = nullptr;
    platform::LSTATUS status = platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kKey, 0,
                                                      platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, &raw);
    if (status != platform::ERROR_SUCCESS) return status;
    const Key key(raw);
    if (keyCreated_) {
        // With a null subkey this empties the key but leaves the key itself in place.
        status = platform::RegDeleteTree(key.get(), nullptr);
        if (status == platform::ERROR_SUCCESS) keyCreated_ = false;
    } else if (previousExisted_) {
        status = WriteNumber(key.get(), previousValue_);
        if (status == platform::ERROR_SUCCESS) previousExisted_ = false;
    } else {
        status = platform::RegDeleteValue(key.get(), kValue);
    }
    // Set only on success, so the destructor tries again after a failed explicit call.
    if (status == platform::ERROR_SUCCESS) restored_ = true;
    return status;
}

}  // namespace InstallCore

/*
 * Keeps a boot count in the registry and raises it when the kernel's boot id differs from the one
 * recorded beside it. CurrentBootCount returns the stored count while both ids agree; otherwise it
 * stores the raised count and then the new id. It returns 0 when the key cannot be opened, a write
 * fails or something throws.
 */
#include "platform/boot/BootCounter.h"

#include <cstring>
#include <string>
#include <vector>

#include "../registry/AsciiRegSz.h"
#include "../registry/BootId.h"
#include "platform/registry/Registry.h"

namespace platform {
namespace {

std::wstring ReadKernelBootId() {
    const std::string& text = registry::CurrentBootId();
    return std::wstring(text.begin(), text.end());  // a UUID: ASCII only
}

// Closes the key on each way out of CurrentBootCount, exceptions included. It cannot be copied,
// since two owners would close one key twice.
class KeyCloser {
public:
    explicit KeyCloser(HKEY key) noexcept : key_(key) {}
    ~KeyCloser() { RegCloseKey(key_); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    HKEY key_;
};

std::wstring ReadRecordedBootId(HKEY key) {
    DWORD type = 0;
    DWORD size = 0;
    // A missing value or another type gives an empty text, which matches no real boot id.
    if (RegQueryValueEx(key, kBootIdValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueEx(key, kBootIdValue, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return {};
    std::wstring text;
    // Joins little-endian byte pairs: 0x41 0x00 becomes 'A'. An odd last byte is dropped.
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace

std::uint32_t CurrentBootCount() noexcept {
    try {
        const std::wstring bootId = ReadKernelBootId();
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kBootCountKey, 0, nullptr, 0,
                           KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                           nullptr) != ERROR_SUCCESS) {
            return 0;
        }
        KeyCloser closer(key);
        DWORD count = 0;
        DWORD type = 0;
        DWORD size = sizeof(count);
        // Without a usable stored value the count starts from 0, so the first boot recorded is 1.
        if (RegQueryValueEx(key, kBootCountValue, nullptr, &type, reinterpret_cast<std::uint8_t*>(&count), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(count)) {
            count = 0;
        }
        if (!bootId.empty() && ReadRecordedBootId(key) == bootId) return count;
        ++count;
        const std::vector<std::uint8_t> text = registry::AsciiRegSz(bootId);
        // The id goes last: written first, it could stand beside the old count after a failure,
        // and this boot would go uncounted.
        if (RegSetValueEx(key, kBootCountValue, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&count),
                          sizeof(count)) != ERROR_SUCCESS ||
            RegSetValueEx(key, kBootIdValue, 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())) != ERROR_SUCCESS) {
            return 0;
        }
        return count;
    } catch (...) {
        return 0;
    }
}

}  // namespace platform

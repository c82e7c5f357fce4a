/*
 * Reads the product's install path and version from the registry into a snapshot that does not
 * follow later changes. Failures end as empty strings, and since only the path decides
 * Installed(), a missing version still counts as installed.
 */
#include "product/src/DemoProductState.h"

#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <vector>

namespace QdxDemo {
namespace {

// A REG_SZ value as text without its terminator; anything else reads as empty.
std::wstring ReadString(platform::HKEY key, const wchar_t* name) {
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    // The first call passes no buffer and asks only for type and size. Another type or an empty
    // value ends here, so the buffer below has at least one byte.
    if (platform::RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != platform::ERROR_SUCCESS ||
        type != platform::REG_SZ || size == 0) {
        return {};
    }
    std::vector<std::uint8_t> data(size);
    if (platform::RegQueryValueEx(key, name, nullptr, &type, data.data(), &size) != platform::ERROR_SUCCESS) {
        return {};
    }
    std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace

DemoProductState DemoProductState::Read() {
    DemoProductState state;
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kProductKey, 0,
                               platform::KEY_READ | platform::KEY_WOW64_64KEY, &key) != platform::ERROR_SUCCESS) {
        // Both strings are still empty here, so Installed() is false.
        return state;
    }
    state.installPath_ = ReadString(key, kInstallPathValue);
    state.version_ = ReadString(key, kVersionValue);
    platform::RegCloseKey(key);
    return state;
}

}  // namespace QdxDemo

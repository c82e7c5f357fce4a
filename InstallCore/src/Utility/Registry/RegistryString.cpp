#include "InstallCore/src/Utility/Registry/RegistryString.h"

#include "Integration/core_log.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace InstallCore {
namespace {

using platform::DWORD;
using platform::LSTATUS;

// The read itself; text is touched only on success.
LSTATUS ReadGrowing(CRegKey& key, const wchar_t* valueName, std::size_t initialSize, std::wstring& text) {
    if (initialSize > std::numeric_limits<DWORD>::max()) {
        return platform::ERROR_INVALID_PARAMETER;
    }
    std::vector<wchar_t> buffer(initialSize, L'\0');
    DWORD chars = static_cast<DWORD>(initialSize);
    LSTATUS status = key.QueryStringValue(valueName, buffer.empty() ? nullptr : buffer.data(), &chars);
    while (status == platform::ERROR_MORE_DATA && buffer.size() < kMaxRegistryStringLength) {
        const std::size_t grown = std::min(buffer.size() + initialSize, kMaxRegistryStringLength);
        if (grown == buffer.size()) {
            break;  // an initial size of 0 cannot grow
        }
        buffer.resize(grown, L'\0');
        chars = static_cast<DWORD>(grown);
        status = key.QueryStringValue(valueName, buffer.data(), &chars);
    }
    if (status == platform::ERROR_SUCCESS && !buffer.empty()) {
        text.assign(buffer.begin(), std::find(buffer.begin(), buffer.end(), L'\0'));
    }
    return status;
}

}  // namespace

bool ReadRegistryString(CRegKey& key, const wchar_t* valueName, std::size_t initialSize, std::wstring& text) {
    LSTATUS status = platform::ERROR_SUCCESS;
    try {
        status = ReadGrowing(key, valueName, initialSize, text);
    } catch (const std::bad_alloc&) {
        status = platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(1, L"Couldn't retrieve registry value \"%ls\". Error: %lu", valueName != nullptr ? valueName : L"",
                 static_cast<unsigned long>(static_cast<DWORD>(status)));
        return false;
    }
    return true;
}

std::wstring GetRegistryStringValue(CRegKey& key, const wchar_t* valueName, std::size_t initialSize) {
    std::wstring text;
    if (!ReadRegistryString(key, valueName, initialSize, text)) {
        return std::wstring();
    }
    return text;
}

}  // namespace InstallCore

#include "InstallCore/src/Utility/Crypto/MutexPassPhrases.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"

namespace InstallCore {

namespace {
constexpr std::size_t kInitialChars = 64;

std::wstring ValueOrDefault(CRegKey& key, bool opened, const wchar_t* name, const wchar_t* fallback) {
    if (!opened) return fallback;
    std::wstring text = GetRegistryStringValue(key, name, kInitialChars);
    return text.empty() ? std::wstring(fallback) : text;
}
}  // namespace

MutexPassPhrases ReadMutexPassPhrases() {
    CRegKey key;
    const bool opened = key.Open(platform::HKEY_LOCAL_MACHINE, kMutexPassPhrasesKey,
                                 platform::KEY_READ | platform::KEY_WOW64_64KEY) == platform::ERROR_SUCCESS;
    MutexPassPhrases phrases;
    phrases.key = ValueOrDefault(key, opened, kMutexKeyPassPhraseValue, kDefaultMutexKeyPassPhrase);
    phrases.iv = ValueOrDefault(key, opened, kMutexIVPassPhraseValue, kDefaultMutexIVPassPhrase);
    return phrases;
}

}  // namespace InstallCore

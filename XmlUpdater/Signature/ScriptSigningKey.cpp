/*
 * Supplies the public key that instruction-script signatures are checked with, and tells whether
 * the check is called for at all. A key stored in the machine-wide registry takes precedence; the
 * built-in key is used only when the registry key or its value does not exist. Any other trouble
 * yields no key, which ForceVerifySignature turns into a failed verification.
 * ScriptVerificationRequired is a separate question that the loading of the key does not consult.
 */
#include "XmlUpdater/Signature/ScriptSigningKey.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "ScriptSigning/ScriptBuiltInKey.h"
#include "core_tech/process_helpers.h"
#include "platform/native/ProcessQuery.h"
#include "platform/registry/Registry.h"

#include <algorithm>

namespace XMLUpdater::v3::NSignatureCheck {
namespace {

constexpr const wchar_t* kSource = L"SignatureCheck";

// Closes the registry key on each return path after a successful open. Copying is disabled because
// two owners would close the same handle twice.
class KeyCloser {
public:
    explicit KeyCloser(platform::HKEY key) noexcept : key_(key) {}
    ~KeyCloser() { platform::RegCloseKey(key_); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    platform::HKEY key_;
};

}  // namespace

PublicKeyPoint BuiltInScriptVerificationKey() noexcept {
    PublicKeyPoint point{};
    // std::copy does not check the destination, so the generated array must not be longer than
    // PublicKeyPoint.
    std::copy(std::begin(ScriptSigning::generated::kScriptPublicKeyPoint),
              std::end(ScriptSigning::generated::kScriptPublicKeyPoint), point.begin());
    return point;
}

std::optional<PublicKeyPoint> LoadScriptVerificationKey() noexcept {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NSignatureCheck::LoadScriptVerificationKey";
    platform::HKEY key = nullptr;
    const platform::LSTATUS opened = platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kScriptKeySettingKey, 0,
                                                            platform::KEY_QUERY_VALUE, &key);
    // Only "not found" means that nothing was configured; access denied, for example, goes on to
    // the error below.
    if (opened == platform::ERROR_FILE_NOT_FOUND) return BuiltInScriptVerificationKey();
    if (opened != platform::ERROR_SUCCESS) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to read the script signing key setting (%d)",
                       static_cast<int>(opened));
        return std::nullopt;
    }
    KeyCloser closer(key);
    PublicKeyPoint point{};
    platform::DWORD type = 0;
    // On input this is the room in the buffer, on output the size of the stored data. A longer
    // value fails with an error instead of overrunning the buffer, and a shorter one, say 32
    // bytes, succeeds and is caught by the size comparison below.
    platform::DWORD size = static_cast<platform::DWORD>(point.size());
    const platform::LSTATUS read =
        platform::RegQueryValueEx(key, kScriptKeySettingValue, nullptr, &type, point.data(), &size);
    if (read == platform::ERROR_FILE_NOT_FOUND) return BuiltInScriptVerificationKey();
    // A setting that is present but unusable must not quietly fall back to another key.
    if (read != platform::ERROR_SUCCESS || type != platform::REG_BINARY || size != point.size()) {
        XMLUPDATER_LOG(1, kSource, kFunction,
                       L"The script signing key setting is not a 64-byte binary value (error %d, type %u, size %u)",
                       static_cast<int>(read), static_cast<unsigned>(type), static_cast<unsigned>(size));
        return std::nullopt;
    }
    return point;
}

bool ScriptVerificationRequired() noexcept {
    // The answer is false only when the options were read and the test-signing bit is set in them.
    const auto options = core_tech::v1::query_code_integrity_options();
    // When the setting cannot be read, scripts are verified.
    if (!options.has_value() || (*options & platform::CODEINTEGRITY_OPTION_TESTSIGN) == 0) return true;
    XMLUPDATER_LOG(0, kSource, L"XMLUpdater::v3::NSignatureCheck::ScriptVerificationRequired",
                   L"Test-signing mode is on: instruction-script signatures are NOT checked");
    return false;
}

}  // namespace XMLUpdater::v3::NSignatureCheck

#include "InstallCore/src/Utility/Crypto/Rfc2898DeriveBytes.h"

#include "Integration/core_log.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace InstallCore {

namespace {
constexpr int kIterations = 1000;
}  // namespace

std::vector<std::uint8_t> Rfc2898DeriveBytes(const std::string& password, const std::string& salt,
                                             std::size_t length) {
    if (length == 0 || length > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) {
        CORE_LOG(4, L"BCryptDeriveKeyPBKDF2 failed with status %ld", -1L);
        return {};
    }
    std::vector<std::uint8_t> output(length, 0);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          kIterations, EVP_sha1(), static_cast<int>(length), output.data()) != 1) {
        CORE_LOG(4, L"BCryptDeriveKeyPBKDF2 failed with status %ld", static_cast<long>(ERR_get_error()));
        return {};
    }
    return output;
}

}  // namespace InstallCore

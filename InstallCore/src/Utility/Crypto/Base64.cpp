#include "InstallCore/src/Utility/Crypto/Base64.h"

#include <openssl/evp.h>

#include <climits>

namespace InstallCore {

bool EncodeBase64(const std::vector<std::uint8_t>& bytes, std::wstring& text) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX / 4 * 3)) return false;
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1, 0);
    const int written = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    if (written < 0 || static_cast<std::size_t>(written) != out.size() - 1) return false;
    text.assign(out.begin(), out.begin() + written);
    return true;
}

}  // namespace InstallCore

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace XMLUpdater::v3 {

// A running MD5 digest (RFC 1321) of a download, rendered as 32 lower-case hex digits.
class CMD5Checksum {
public:
    CMD5Checksum();
    virtual ~CMD5Checksum();
    CMD5Checksum(const CMD5Checksum&) = delete;
    CMD5Checksum& operator=(const CMD5Checksum&) = delete;

    bool Update(const std::uint8_t* data, std::size_t length) noexcept;
    // Ends the digest; false when it could not be computed. Update may not be called afterwards.
    bool Final(std::array<std::uint8_t, 16>& digest) noexcept;

    static std::wstring ToText(const std::array<std::uint8_t, 16>& digest);

private:
    EVP_MD_CTX* context_ = nullptr;
    bool ok_ = false;
};

}  // namespace XMLUpdater::v3

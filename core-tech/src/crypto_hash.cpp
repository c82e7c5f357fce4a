#include "core_tech/crypto.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

namespace core_tech::v1::crypto {
namespace {

struct provider {
    const char* digest = nullptr;  // null: no digest provider for this id
    bool hmac = false;
};

provider provider_of(std::uint32_t algorithm) noexcept {
    switch (algorithm) {
    case 1: case 7: return {"SHA1", false};
    case 2: case 8: return {"SHA256", false};
    case 3: case 6: return {"MD5", false};
    case 4: return {"SHA256", true};
    case 5: return {"SHA1", true};
    default: return {};
    }
}

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct mac_ctx_free {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
struct mac_free {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};

// One digest in progress: a plain digest or an HMAC keyed with no secret.
class hash_state {
public:
    std::int32_t create(std::uint32_t algorithm) noexcept {
        const provider p = provider_of(algorithm);
        if (p.digest == nullptr) return status_not_found;
        length_ = digest_length(algorithm);
        if (!p.hmac) {
            md_.reset(EVP_MD_CTX_new());
            if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_get_digestbyname(p.digest), nullptr) != 1) {
                md_.reset();
                return status_unsuccessful;
            }
            return 0;
        }
        std::unique_ptr<EVP_MAC, mac_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) return status_unsuccessful;
        mac_.reset(EVP_MAC_CTX_new(mac.get()));
        char digest_name[16];
        std::copy_n(p.digest, std::char_traits<char>::length(p.digest) + 1, digest_name);
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        static const unsigned char no_key = 0;
        if (!mac_ || EVP_MAC_init(mac_.get(), &no_key, 0, params) != 1) {
            mac_.reset();
            return status_unsuccessful;
        }
        return 0;
    }

    bool valid() const noexcept { return md_ || mac_; }

    std::int32_t update(const void* data, std::size_t length) noexcept {
        if (md_) return EVP_DigestUpdate(md_.get(), data, length) == 1 ? 0 : status_unsuccessful;
        if (mac_) return EVP_MAC_update(mac_.get(), static_cast<const unsigned char*>(data), length) == 1
                             ? 0 : status_unsuccessful;
        return status_invalid_parameter;  // no hash state
    }

    std::int32_t finish(const hash_output& output) noexcept {
        if (!valid()) return status_invalid_parameter;
        if (output.data == nullptr || output.size != length_) return status_invalid_parameter;
        auto* out = reinterpret_cast<unsigned char*>(output.data);
        if (md_) {
            unsigned int written = 0;
            return EVP_DigestFinal_ex(md_.get(), out, &written) == 1 ? 0 : status_unsuccessful;
        }
        std::size_t written = 0;
        return EVP_MAC_final(mac_.get(), out, &written, output.size) == 1 ? 0 : status_unsuccessful;
    }

private:
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> md_;
    std::unique_ptr<EVP_MAC_CTX, mac_ctx_free> mac_;
    std::size_t length_ = 0;
};

void set_status(std::error_code* error, std::int32_t status) noexcept {
    *error = status == 0 ? std::error_code{} : make_ntstatus_error(status);
}

void set_if_empty(std::error_code* error, std::error_code value) noexcept {
    if (!*error) *error = value;
}

inline constexpr std::size_t inline_buffer_size = 16384;
// Read unit for larger sources: big enough that the digest, not the syscalls, bounds the throughput, and small enough
// to stay in the core's cache between the read and the digest (a larger buffer is only more pages to fault in).
inline constexpr std::size_t large_unit = 128 * 1024;
inline constexpr std::size_t min_heap_buffer = 4096;

}  // namespace

std::size_t digest_length(std::uint32_t algorithm) noexcept {
    const provider p = provider_of(algorithm);
    if (p.digest == nullptr) return 0;
    const std::string_view name = p.digest;
    return name == "SHA256" ? 32 : name == "SHA1" ? 20 : 16;
}

void hash_buffer(const std::uint32_t* algorithm, const hash_output* output, std::error_code* error, const void* data,
                 std::size_t length) noexcept {
    try {
        hash_state state;
        set_status(error, state.create(*algorithm));
        // The update's status replaces a setup error, as the update of a missing state fails too.
        set_status(error, state.update(data, length));
        const std::int32_t finished = state.finish(*output);
        if (finished != 0) set_if_empty(error, make_ntstatus_error(finished));
    } catch (...) {
        set_if_empty(error, make_error_from_current_exception());
    }
}

void hash_file(hash_source& source, const std::uint32_t* algorithm, const hash_output* output,
               std::error_code* error) noexcept {
    try {
        hash_state state;
        set_status(error, state.create(*algorithm));

        unsigned char inline_buffer[inline_buffer_size];
        std::unique_ptr<unsigned char[]> heap_buffer;
        unsigned char* buffer = inline_buffer;
        std::size_t buffer_size = inline_buffer_size;
        const outcome<std::uint32_t> size = source.size();
        const std::uint32_t known_size = size.has_value() ? *size : 0xFFFFFFFFu;
        if (known_size > inline_buffer_size) {
            std::size_t n = std::min<std::size_t>(known_size, large_unit);
            n = (n + min_heap_buffer - 1) / min_heap_buffer * min_heap_buffer;
            while (!heap_buffer) {
                heap_buffer.reset(new (std::nothrow) unsigned char[n]);
                if (heap_buffer) break;
                n /= 2;
                if (n < min_heap_buffer) throw std::bad_alloc();
            }
            buffer = heap_buffer.get();
            buffer_size = n;
        }

        // Read until the source says it is done: a short read is not the end (pipes and network files give them).
        for (std::uint32_t failed = 0; failed < 1;) {
            const outcome<std::uint32_t> read = source.read(buffer, static_cast<std::uint32_t>(buffer_size));
            if (!read.has_value()) {
                set_if_empty(error, read.error());
                break;
            }
            if (*read == 0) break;
            if (!*error) {
                const std::int32_t status = state.update(buffer, std::min<std::size_t>(*read, buffer_size));
                if (status != 0) {
                    set_status(error, status);
                    ++failed;
                }
            }
        }
        const std::int32_t finished = state.finish(*output);
        if (finished != 0) set_if_empty(error, make_ntstatus_error(finished));
    } catch (...) {
        set_if_empty(error, make_error_from_current_exception());
    }
}

}  // namespace core_tech::v1::crypto

namespace core_tech::v1 {

std::wstring to_hex_128(const std::byte (&bytes)[16]) {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(32);
    for (const std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        text.push_back(digits[v >> 4]);
        text.push_back(digits[v & 0xF]);
    }
    return text;
}

}  // namespace core_tech::v1

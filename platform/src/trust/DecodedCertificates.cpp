#include "DecodedCertificates.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace platform::certificates {
namespace {

struct Entry {
    std::vector<std::uint8_t> der;
    X509* certificate;  // one reference, the entry's
};

// The thread's certificates, oldest first; each holds its own reference until the thread ends.
struct Kept {
    std::deque<Entry> entries;
    ~Kept() {
        for (auto& entry : entries) X509_free(entry.certificate);
    }
};

Kept& ThreadKept() {
    thread_local Kept kept;
    return kept;
}

}  // namespace

X509* DecodedCertificates::Decode(std::span<const std::uint8_t> der) {
    Kept& kept = ThreadKept();
    for (const auto& entry : kept.entries) {
        if (std::equal(entry.der.begin(), entry.der.end(), der.begin(), der.end())) {
            X509_up_ref(entry.certificate);
            return entry.certificate;
        }
    }
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) return nullptr;
    if (cursor != der.data() + der.size()) {
        X509_free(certificate);
        return nullptr;
    }
    if (kept.entries.size() == kKept) {
        X509_free(kept.entries.front().certificate);
        kept.entries.pop_front();
    }
    X509_up_ref(certificate);
    kept.entries.push_back({std::vector<std::uint8_t>(der.begin(), der.end()), certificate});
    return certificate;
}

std::optional<std::vector<std::uint8_t>> DecodedCertificates::EncodingOf(const X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    // Each kept entry holds its certificate alive, so an address found here is that very certificate.
    for (const auto& entry : ThreadKept().entries) {
        if (entry.certificate == certificate) return entry.der;
    }
    return std::nullopt;
}

}  // namespace platform::certificates

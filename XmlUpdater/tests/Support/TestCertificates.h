#pragma once

#include <filesystem>
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace XMLUpdater::v3::testing {

// A certificate authority made at test time (ECDSA P-256), and server certificates it issues for the loopback
// address. Nothing here is ever committed: every run makes its own keys.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The authority's certificate as PEM (what a client trusts).
    void WriteCertificate(const std::filesystem::path& pemFile) const;
    // A server certificate for 127.0.0.1 and localhost, and its private key, as PEM files.
    void IssueServerCertificate(const std::filesystem::path& certificateFile,
                                const std::filesystem::path& keyFile) const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    struct CertificateDeleter {
        void operator()(X509* certificate) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
    std::unique_ptr<X509, CertificateDeleter> certificate_;
};

}  // namespace XMLUpdater::v3::testing

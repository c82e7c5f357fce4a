/*
 * Gives the tests OpenSSL certificates together with their keys, either loaded from the build's
 * signing folder or issued on the spot. Issued certificates can sign further ones: pass the result
 * of one Issue call as the issuer of the next to form a chain. WritePem and Der then hand them on
 * as files or as bytes.
 */
#pragma once
// Test support: certificates made in the test (P-256 keys) and the build's signing chain loaded from the build tree.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

// Deleters that let smart pointers own OpenSSL objects; freeing a BIO opened on a file also
// flushes and closes that file.
struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };

// A certificate made in the test, with its key.
struct Issued {
    // Shared ownership means a copy of Issued refers to the same key and certificate, so changing
    // the certificate through one copy changes it for all.
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::vector<std::uint8_t> Der() const {
        // The first call has no output buffer and only returns the length. The second writes the
        // bytes and moves the pointer it is given, hence the separate `out`.
        std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
        unsigned char* out = der.data();
        i2d_X509(cert.get(), &out);
        return der;
    }
};

inline Issued LoadBuildCertificate(const std::string& name) {
    const std::filesystem::path dir = QDX_SIGNING_DIR;
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_file((dir / (name + ".pem")).c_str(), "rb"));
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file((dir / (name + ".key")).c_str(), "rb"));
    return {std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), KeyFree{}),
            std::shared_ptr<X509>(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), CertFree{})};
}

// Issues a P-256 certificate; `issuer` null makes it self-signed. Extensions in the openssl config syntax.
inline Issued Issue(const std::string& commonName, const Issued* issuer, long validFromDays, long validToDays,
             const std::vector<std::pair<int, std::string>>& extensions, long serialNumber = 0) {
    Issued made;
    made.key.reset(EVP_EC_gen("P-256"), KeyFree{});
    made.cert.reset(X509_new(), CertFree{});
    X509* cert = made.cert.get();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    static long serial = 1000;
    // A serialNumber of 0 means "choose one": the counter steps first, so the first certificate
    // gets 1001.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serialNumber != 0 ? serialNumber : ++serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_time_adj_ex(X509_getm_notBefore(cert), validFromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), validToDays, 0, nullptr);
    X509_set_pubkey(cert, made.key.get());
    X509V3_CTX context;
    // Extensions that refer to the issuer or the subject take their values from this context; a
    // self-signed certificate is its own issuer.
    X509V3_set_ctx(&context, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        // X509_add_ext stores a copy, so the original is freed here.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers the names, dates, key and extensions, so it has to come after all of
    // them are set.
    X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

inline const std::vector<std::pair<int, std::string>> kCodeSigningLeaf = {
    {NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "codeSigning"}};
inline const std::vector<std::pair<int, std::string>> kCa = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign"}};

// Writes a certificate (and optionally its key) as PEM.
// The last second the certificate is valid, as seconds since 1970.
inline std::time_t NotAfter(const Issued& issued) {
    std::tm when{};
    ASN1_TIME_to_tm(X509_get0_notAfter(issued.cert.get()), &when);
    // The certificate's time is in UTC, so timegm is used; mktime would shift it by the local time
    // zone.
    return timegm(&when);
}

// The key is written only when a path for it is given, and without encryption, as no cipher is
// passed.
inline void WritePem(const Issued& issued, const std::filesystem::path& certificate,
                     const std::filesystem::path& key = {}) {
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(certificate.c_str(), "wb"));
    PEM_write_bio_X509(out.get(), issued.cert.get());
    if (!key.empty()) {
        std::unique_ptr<BIO, BioFree> keyOut(BIO_new_file(key.c_str(), "wb"));
        PEM_write_bio_PrivateKey(keyOut.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
}

}  // namespace platform::testing

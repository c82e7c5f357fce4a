/*
 * Makes a short-lived certificate authority in memory and issues server certificates from it.
 * NewCertificate fills in what both kinds share: serial, validity, key and subject. The callers
 * then set the issuer, add the extensions and sign, in that order, because the signature covers
 * everything set before it. OpenSSL failures that are checked surface as std::runtime_error.
 */
#include "XmlUpdater/tests/Support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace XMLUpdater::v3::testing {
namespace {

struct FileCloser {
    // unique_ptr does not call its deleter for null, so fclose gets only files that were opened.
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenForWriting(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return file;
}

EVP_PKEY* NewKey() {
    // The caller owns the returned key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("cannot generate a test key");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells OpenSSL where to look: a subject key identifier is computed from the
    // certificate's own key, an authority key identifier is taken from the issuer. Both must
    // therefore be filled in before this call.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension is freed on success as well as on failure;
    // freeing null does nothing.
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        throw std::runtime_error("cannot add a certificate extension");
    }
    X509_EXTENSION_free(extension);
}

X509* NewCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
    X509* certificate = X509_new();
    if (certificate == nullptr) throw std::runtime_error("cannot make a certificate");
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the DER integer within 16 bytes; a first byte of 0xff becomes
    // 0x7f and needs no leading zero.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    // Starting an hour back lets a client whose clock is slightly behind accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    X509_set_pubkey(certificate, subjectKey);
    // This is the certificate's own name object, so the entry added below needs no setting back.
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return certificate;
}

}  // namespace

void TestCertificateAuthority::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void TestCertificateAuthority::CertificateDeleter::operator()(X509* certificate) const noexcept {
    X509_free(certificate);
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : key_(NewKey()) {
    certificate_.reset(NewCertificate(key_.get(), commonName));
    X509* certificate = certificate_.get();
    // Issuer and subject are the same, which makes this a self-signed root.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The identifier added here is what IssueServerCertificate later refers to in its authority
    // key identifier.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the CA");
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

void TestCertificateAuthority::WriteCertificate(const std::filesystem::path& pemFile) const {
    File file = OpenForWriting(pemFile);
    if (PEM_write_X509(file.get(), certificate_.get()) != 1) throw std::runtime_error("cannot write the CA");
}

void TestCertificateAuthority::IssueServerCertificate(const std::filesystem::path& certificateFile,
                                                      const std::filesystem::path& keyFile) const {
    std::unique_ptr<EVP_PKEY, KeyDeleter> serverKey(NewKey());
    // The key already has an owner here, so it is freed if making the certificate throws.
    std::unique_ptr<X509, CertificateDeleter> certificate(NewCertificate(serverKey.get(), "127.0.0.1"));
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate_.get()));
    AddExtension(certificate.get(), certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), certificate_.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate.get(), certificate_.get(), NID_ext_key_usage, "serverAuth");
    // Clients that connect by IP address look for an IP entry here; the common name does not serve
    // for that.
    AddExtension(certificate.get(), certificate_.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // "always" makes this fail if the authority has no subject key identifier, so the constructor
    // must have added one.
    AddExtension(certificate.get(), certificate_.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(certificate.get(), key_.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the server certificate");
    }
    File certificateOut = OpenForWriting(certificateFile);
    if (PEM_write_X509(certificateOut.get(), certificate.get()) != 1) {
        throw std::runtime_error("cannot write the server certificate");
    }
    File keyOut = OpenForWriting(keyFile);
    // No cipher and no passphrase are given, so the key is written unencrypted and the server can
    // load it unattended.
    if (PEM_write_PrivateKey(keyOut.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the server key");
    }
}

}  // namespace XMLUpdater::v3::testing

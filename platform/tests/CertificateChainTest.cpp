#include "platform/CertificateChain.h"
#include "platform/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace certificates = platform::certificates;
using Bytes = std::vector<std::uint8_t>;

struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };

// A certificate made in the test, with its key.
struct Issued {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    Bytes Der() const {
        Bytes der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
        unsigned char* out = der.data();
        i2d_X509(cert.get(), &out);
        return der;
    }
};

Issued LoadBuildCertificate(const std::string& name) {
    const std::filesystem::path dir = QDX_SIGNING_DIR;
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_file((dir / (name + ".pem")).c_str(), "rb"));
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file((dir / (name + ".key")).c_str(), "rb"));
    return {std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), KeyFree{}),
            std::shared_ptr<X509>(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), CertFree{})};
}

// Issues a P-256 certificate; `issuer` null makes it self-signed. Extensions in the openssl config syntax.
Issued Issue(const std::string& commonName, const Issued* issuer, long validFromDays, long validToDays,
             const std::vector<std::pair<int, std::string>>& extensions) {
    Issued made;
    made.key.reset(EVP_EC_gen("P-256"), KeyFree{});
    made.cert.reset(X509_new(), CertFree{});
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_time_adj_ex(X509_getm_notBefore(cert), validFromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), validToDays, 0, nullptr);
    X509_set_pubkey(cert, made.key.get());
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

const std::vector<std::pair<int, std::string>> kCodeSigningLeaf = {
    {NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "codeSigning"}};
const std::vector<std::pair<int, std::string>> kCa = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign"}};

class CertificateChain : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = LoadBuildCertificate("root-ca");
        codeCa_ = LoadBuildCertificate("code-ca");
        maker_ = LoadBuildCertificate("maker");
        timestamping_ = LoadBuildCertificate("timestamping");
        Trust(root_);
    }

    void Trust(const Issued& root) {
        const auto folder = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(folder);
        std::unique_ptr<BIO, BioFree> out(
            BIO_new_file((folder / ("root-" + std::to_string(trusted_++) + ".pem")).c_str(), "wb"));
        PEM_write_bio_X509(out.get(), root.cert.get());
    }

    static std::time_t DaysFromNow(long days) { return std::time(nullptr) + days * 86400L; }

    platform::testing::TestMachineRoot machine_;
    Issued root_, codeCa_, maker_, timestamping_;
    int trusted_ = 0;
};

TEST_F(CertificateChain, BuildChainLinksTheSignerUpToTheTrustedRoot) {
    const Bytes intermediate = codeCa_.Der();
    const auto chain = certificates::BuildChain(maker_.Der(), {intermediate}, std::nullopt,
                                                certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->certificates.size(), 3u);
    EXPECT_EQ(chain->certificates[0], maker_.Der());
    EXPECT_EQ(chain->certificates[1], intermediate);
    EXPECT_EQ(chain->certificates[2], root_.Der());
    EXPECT_EQ(chain->errorStatus, 0u);
    EXPECT_EQ(certificates::VerifyChainPolicy(*chain), 0);
}

struct PolicyCase {
    const char* name;
    std::uint32_t status;
    std::int32_t policy;
};

class ChainPolicy : public CertificateChain, public ::testing::WithParamInterface<PolicyCase> {
protected:
    certificates::CertificateChain ChainFor(const std::string& name) {
        const std::string which = name;
        std::optional<certificates::CertificateChain> chain;
        if (which == "missing_intermediate") {
            chain = certificates::BuildChain(maker_.Der(), {}, std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "untrusted_self_signed") {
            const auto self = Issue("Self Signed Publisher", nullptr, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(self.Der(), {}, std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "expired_signer") {
            chain = certificates::BuildChain(maker_.Der(), {codeCa_.Der()}, DaysFromNow(4000),
                                             certificates::ChainUsage::CodeSigning);
        } else if (which == "timestamping_used_for_code") {
            chain = certificates::BuildChain(timestamping_.Der(), {}, std::nullopt,
                                             certificates::ChainUsage::CodeSigning);
        } else if (which == "timestamping_used_for_time") {
            chain = certificates::BuildChain(timestamping_.Der(), {}, std::nullopt,
                                             certificates::ChainUsage::TimeStamping);
        } else if (which == "forged_issuer_signature") {
            // Same issuer name as the build's code-signing CA, signed by a different key.
            const auto impostorCa = Issue("Corvane Build Code Signing CA", nullptr, 0, 30, kCa);
            Issued named = impostorCa;
            X509_set_subject_name(named.cert.get(), X509_get_subject_name(codeCa_.cert.get()));
            const auto forged = Issue("Corvane Software", &named, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(forged.Der(), {codeCa_.Der()}, std::nullopt,
                                             certificates::ChainUsage::CodeSigning);
        } else if (which == "foreign_root_with_maker_in_bag") {
            const auto foreignRoot = Issue("Foreign Root", nullptr, 0, 30, kCa);
            const auto foreign = Issue("Foreign Publisher", &foreignRoot, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(foreign.Der(), {maker_.Der(), codeCa_.Der(), foreignRoot.Der()},
                                             std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "ca_without_ca_flag") {
            const auto notCa = Issue("Not A CA", &root_, 0, 30, {{NID_basic_constraints, "critical,CA:FALSE"}});
            const auto leaf = Issue("Under Not A CA", &notCa, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(leaf.Der(), {notCa.Der()}, std::nullopt,
                                             certificates::ChainUsage::CodeSigning);
        }
        EXPECT_TRUE(chain.has_value());
        return chain.value_or(certificates::CertificateChain{});
    }
};

TEST_P(ChainPolicy, StatusAndVerdict) {
    const auto& c = GetParam();
    const auto chain = ChainFor(c.name);
    EXPECT_EQ(chain.errorStatus & c.status, c.status) << std::hex << chain.errorStatus;
    EXPECT_EQ(certificates::VerifyChainPolicy(chain), c.policy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainPolicy,
    ::testing::Values(
        PolicyCase{"missing_intermediate", certificates::kTrustIsPartialChain, certificates::kCertChaining},
        PolicyCase{"untrusted_self_signed", certificates::kTrustIsUntrustedRoot, certificates::kCertUntrustedRoot},
        PolicyCase{"expired_signer", certificates::kTrustIsNotTimeValid, certificates::kCertExpired},
        PolicyCase{"timestamping_used_for_code", certificates::kTrustIsNotValidForUsage,
                   certificates::kCertWrongUsage},
        PolicyCase{"timestamping_used_for_time", 0, 0},
        // The issuer whose name it copies did not sign it, so it links to nothing.
        PolicyCase{"forged_issuer_signature", certificates::kTrustIsPartialChain, certificates::kCertChaining},
        PolicyCase{"foreign_root_with_maker_in_bag", certificates::kTrustIsUntrustedRoot,
                   certificates::kCertUntrustedRoot},
        PolicyCase{"ca_without_ca_flag", certificates::kTrustInvalidBasicConstraints,
                   certificates::kTrustBasicConstraints}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificateChain, ACopiedMakerCertificateInTheBagIsNotPartOfAForeignChain) {
    const auto foreignRoot = Issue("Foreign Root", nullptr, 0, 30, kCa);
    const auto foreign = Issue("Foreign Publisher", &foreignRoot, 0, 30, kCodeSigningLeaf);
    const auto chain = certificates::BuildChain(foreign.Der(), {maker_.Der(), codeCa_.Der(), root_.Der()},
                                                std::nullopt, certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(chain.has_value());
    for (const auto& der : chain->certificates) {
        EXPECT_NE(der, maker_.Der());
        EXPECT_NE(der, codeCa_.Der());
    }
    EXPECT_NE(certificates::VerifyChainPolicy(*chain), 0);
}

TEST_F(CertificateChain, SignerThatIsNotACertificateIsRefused) {
    const Bytes garbage(64, 0x30);
    EXPECT_FALSE(
        certificates::BuildChain(garbage, {}, std::nullopt, certificates::ChainUsage::CodeSigning).has_value());
}

TEST_F(CertificateChain, WithoutTrustedRootsNothingChainsToTrust) {
    std::filesystem::remove_all(platform::MachinePath(platform::MachinePlace::TrustedRoots));
    const auto chain = certificates::BuildChain(maker_.Der(), {codeCa_.Der(), root_.Der()}, std::nullopt,
                                                certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(certificates::VerifyChainPolicy(*chain), certificates::kCertUntrustedRoot);
}

}  // namespace

/*
 * Builds certificate chains from a signer, a bag of further certificates, a time and a usage, then
 * checks the status bits and the policy verdict they lead to. The fixture writes the build's root
 * into the trusted roots of a temporary machine, while intermediates have to be passed in by each
 * test. BuildChain still returns a chain when something is wrong with it and notes the reason in
 * errorStatus, which VerifyChainPolicy turns into one result code, 0 for acceptance. The last
 * tests cover linked chains that are kept for the process and judged afresh for each requested
 * time.
 */
#include "CertificateFactory.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/CertificateChain.h"
#include "../src/trust/LinkedChains.h"
#include "../src/trust/TrustedRootStore.h"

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
#include <thread>
#include <vector>

namespace {

namespace certificates = platform::certificates;
using Bytes = std::vector<std::uint8_t>;

using platform::testing::Issue;
using platform::testing::Issued;
using platform::testing::kCa;
using platform::testing::kCodeSigningLeaf;
using platform::testing::LoadBuildCertificate;
using BioFree = platform::testing::BioFree;

// Only root_ is put among the trusted roots. The code CA, the maker and the timestamping
// certificate are merely loaded, so a test decides what BuildChain gets to see.
class CertificateChain : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = LoadBuildCertificate("root-ca");
        codeCa_ = LoadBuildCertificate("code-ca");
        maker_ = LoadBuildCertificate("maker");
        timestamping_ = LoadBuildCertificate("timestamping");
        Trust(root_);
    }

    // The counter gives each root a file of its own, root-0.pem, root-1.pem and so on, so a second
    // call adds a root instead of replacing the first. The BIO closes the file on return, before
    // any chain is built.
    void Trust(const Issued& root) {
        const auto folder = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(folder);
        std::unique_ptr<BIO, BioFree> out(
            BIO_new_file((folder / ("root-" + std::to_string(trusted_++) + ".pem")).c_str(), "wb"));
        PEM_write_bio_X509(out.get(), root.cert.get());
    }

    // Negative values give a time in the past; 86400 is the number of seconds in a day.
    static std::time_t DaysFromNow(long days) { return std::time(nullptr) + days * 86400L; }

    // Constructed before SetUp runs, so the path that Trust asks MachinePath for already belongs
    // to the temporary machine.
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
    // The order runs from the signer to the root. The root was not in the bag, so it must have
    // come from the trusted store.
    EXPECT_EQ(chain->certificates[0], maker_.Der());
    EXPECT_EQ(chain->certificates[1], intermediate);
    EXPECT_EQ(chain->certificates[2], root_.Der());
    EXPECT_EQ(chain->errorStatus, 0u);
    EXPECT_EQ(certificates::VerifyChainPolicy(*chain), 0);
}

// `status` holds bits that must be set in the chain's errorStatus, while `policy` is the exact
// verdict. A status of 0 asks for no particular bit and leaves the case to its verdict.
struct PolicyCase {
    const char* name;
    std::uint32_t status;
    std::int32_t policy;
};

// Takes its SetUp and certificates from CertificateChain and adds only the parameter, so the cases
// start from the same trusted root as the plain tests.
class ChainPolicy : public CertificateChain, public ::testing::WithParamInterface<PolicyCase> {
protected:
    // Maps a case name to the inputs that cause its fault. A name with no branch leaves the
    // optional empty, which fails the expectation at the end and returns an empty chain. A new
    // entry in the case list therefore needs a branch here.
    certificates::CertificateChain ChainFor(const std::string& name) {
        const std::string which = name;
        std::optional<certificates::CertificateChain> chain;
        if (which == "missing_intermediate") {
            chain = certificates::BuildChain(maker_.Der(), {}, std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "untrusted_self_signed") {
            // With no issuer the certificate signs itself, so the chain is complete at one
            // certificate and the fault is the unknown root rather than a missing link.
            const auto self = Issue("Self Signed Publisher", nullptr, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(self.Der(), {}, std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "expired_signer") {
            // The signer and bag are the ones that pass today; only the time, 4000 days ahead,
            // makes the chain fail.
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
            // The copy shares the certificate with impostorCa, so the subject set next applies to
            // both. Issue then takes the issuer name from that certificate and signs with the
            // impostor's key, which the real CA's public key cannot verify.
            Issued named = impostorCa;
            X509_set_subject_name(named.cert.get(), X509_get_subject_name(codeCa_.cert.get()));
            const auto forged = Issue("Corvane Software", &named, 0, 30, kCodeSigningLeaf);
            chain = certificates::BuildChain(forged.Der(), {codeCa_.Der()}, std::nullopt,
                                             certificates::ChainUsage::CodeSigning);
        } else if (which == "foreign_root_with_maker_in_bag") {
            const auto foreignRoot = Issue("Foreign Root", nullptr, 0, 30, kCa);
            const auto foreign = Issue("Foreign Publisher", &foreignRoot, 0, 30, kCodeSigningLeaf);
            // The foreign root is in the bag but not in the trusted store. Being supplied with the
            // signature lets it complete the chain but does not make it a trusted root.
            chain = certificates::BuildChain(foreign.Der(), {maker_.Der(), codeCa_.Der(), foreignRoot.Der()},
                                             std::nullopt, certificates::ChainUsage::CodeSigning);
        } else if (which == "ca_without_ca_flag") {
            // The trusted root did sign this certificate, so every link holds and the CA:FALSE
            // constraint is the one thing wrong with using it as an issuer.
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
    // Masking lets the chain carry further status bits beside the expected ones. The verdict below
    // is compared exactly.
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

// The bag holds the build's entire signing chain next to a foreign signer. Certificates that did
// not issue anything in the signer's path must stay out of the result, or a caller looking for the
// maker among them would find it.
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

// A signer that cannot be parsed yields no chain at all, unlike the faults above, which yield a
// chain with status bits.
TEST_F(CertificateChain, SignerThatIsNotACertificateIsRefused) {
    const Bytes garbage(64, 0x30);
    EXPECT_FALSE(
        certificates::BuildChain(garbage, {}, std::nullopt, certificates::ChainUsage::CodeSigning).has_value());
}

TEST_F(CertificateChain, WithoutTrustedRootsNothingChainsToTrust) {
    // SetUp has already stored the root, so the folder is removed again. The root still comes in
    // through the bag, which makes the chain complete but untrusted, hence kCertUntrustedRoot and
    // not kCertChaining.
    std::filesystem::remove_all(platform::MachinePath(platform::MachinePlace::TrustedRoots));
    const auto chain = certificates::BuildChain(maker_.Der(), {codeCa_.Der(), root_.Der()}, std::nullopt,
                                                certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(certificates::VerifyChainPolicy(*chain), certificates::kCertUntrustedRoot);
}

TEST_F(CertificateChain, ALinkedChainIsKeptForEveryThreadOfTheProcess) {
    const Bytes signer = maker_.Der();
    const Bytes intermediate = codeCa_.Der();
    std::optional<certificates::CertificateChain> built;
    // The chain is built on a thread that has ended before the lookup, so one kept per thread
    // would be gone by then. The join also makes `built` ready to read here.
    std::thread([&] {
        built = certificates::BuildChain(signer, {intermediate}, std::time(nullptr), certificates::ChainUsage::CodeSigning);
    }).join();
    ASSERT_TRUE(built.has_value());
    const auto kept = certificates::LinkedChains::Find(certificates::TrustedRootStore::Current(), signer, {intermediate},
                                                       certificates::ChainUsage::CodeSigning);
    ASSERT_TRUE(kept.has_value()) << "the chain was linked for one check only";
    EXPECT_EQ(kept->certificates, built->certificates);
    // Usage is part of what a kept chain is found by: the same signer and bag under TimeStamping
    // find nothing. The time is not passed to Find at all.
    EXPECT_FALSE(certificates::LinkedChains::Find(certificates::TrustedRootStore::Current(), signer, {intermediate},
                                                  certificates::ChainUsage::TimeStamping)
                     .has_value());
}

TEST_F(CertificateChain, AChainBuiltAgainIsJudgedAtItsOwnTime) {
    const Bytes intermediate = codeCa_.Der();
    // The same signer and bag are judged five times with valid and invalid times mixed, so a
    // verdict left over from the previous round would show. A time before the signer's validity
    // gives the same code as one after it.
    const struct {
        const char* when;
        std::optional<std::time_t> at;
        std::int32_t policy;
    } cases[] = {
        {"now", std::nullopt, 0},
        {"after the signer expired", DaysFromNow(4000), certificates::kCertExpired},
        {"in a day", DaysFromNow(1), 0},
        {"before the signer was issued", DaysFromNow(-4000), certificates::kCertExpired},
        {"now again", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const auto chain = certificates::BuildChain(maker_.Der(), {intermediate}, c.at, certificates::ChainUsage::CodeSigning);
        ASSERT_TRUE(chain.has_value());
        ASSERT_EQ(chain->certificates.size(), 3u);
        EXPECT_EQ(certificates::VerifyChainPolicy(*chain), c.policy);
    }
}

}  // namespace

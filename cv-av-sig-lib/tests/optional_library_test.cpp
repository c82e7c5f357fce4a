/*
 * Runs optional_library against stub shared libraries, to show where the trust library is looked
 * for, when it is loaded or refused, and how its answers are read. A typical test writes the
 * install path to the registry, has Place copy and perhaps sign a stub, builds a slot from Host
 * and then calls get_trust_dll or validate_with_dll. The stubs export counters and answer
 * variables, which the tests reach through Export in the same loaded module. A slot remembers a
 * refusal, apart from a missing module in test mode, so it matters whether a stub is placed before
 * or after the first call.
 */
#include "cv-av-sig-lib/trust/optional_library.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "core_tech/error_category.h"
#include "core_tech/native_registry.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/tests/CertificateFactory.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The stub libraries come from tests/stubs; without them the tests below cannot run.
#ifndef QDX_TRUST_STUB_DIR
#define QDX_TRUST_STUB_DIR ""
#endif

namespace ctp::trust {
namespace optional_library_test {
namespace {

namespace ct = core_tech::v1;

// Gives the digest by which a table entry names a certificate: the to-be-signed part, hashed with
// the digest algorithm of the certificate's own signature. The hash length follows that algorithm,
// for example 32 bytes for SHA-256.
std::vector<std::uint8_t> SignatureHashOf(const platform::testing::Issued& issued) {
    int digest_nid = NID_undef;
    EXPECT_EQ(X509_get_signature_info(issued.cert.get(), &digest_nid, nullptr, nullptr, nullptr), 1);
    const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
    unsigned char* tbs = nullptr;
    // Because tbs is null, OpenSSL allocates the buffer itself and points tbs at it, so it has to
    // be released with OPENSSL_free once the hash is taken.
    const int length = i2d_re_X509_tbs(issued.cert.get(), &tbs);
    std::vector<std::uint8_t> hash(static_cast<std::size_t>(EVP_MD_get_size(digest)));
    EVP_Digest(tbs, static_cast<std::size_t>(length), hash.data(), nullptr, digest, nullptr);
    OPENSSL_free(tbs);
    return hash;
}

// Makes a table with a single entry, so a signature can match only through the named build
// certificate. Kind 0 marks that certificate as the maker's.
std::shared_ptr<const content> TableOf(const std::string& certificate, std::int32_t kind) {
    auto table = std::make_shared<content>();
    table->entries.push_back({certificate, kind, SignatureHashOf(platform::testing::LoadBuildCertificate(certificate))});
    return table;
}

// T must be the type the stub gives the exported variable, since the cast checks nothing. The
// pointer is good only while the module stays loaded.
template <typename T>
T* Export(ct::module_handle module, const char* name) {
    return static_cast<T*>(get_export(module, name));
}

// Keeps the product folder and the host program's folder apart, so that a test can tell which of
// the two a library was taken from.
class OptionalLibrary : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        // Skipping here returns from SetUp at once, and GoogleTest then leaves out the test body
        // too, so no test goes on without its folders.
        if (std::string_view(QDX_TRUST_STUB_DIR).empty()) GTEST_SKIP() << "the trust stub libraries are not built";
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        // The root has to be in place before a slot evaluates a signature, so it is installed here
        // and not in the single tests.
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
        product_ = root_.Path() / "product";
        host_folder_ = root_.Path() / "host";
        std::filesystem::create_directories(product_);
        std::filesystem::create_directories(host_folder_);
    }

    // The variant selects a stub's behaviour, such as "answering", "no_uninit" or "init_fails".
    static std::filesystem::path Stub(const std::string& variant) {
        return std::filesystem::path(QDX_TRUST_STUB_DIR) / ("trust_stub_" + variant + ".so");
    }

    // Copies a stub into `folder` as the trust library, signed by the maker when asked.
    std::filesystem::path Place(const std::string& variant, const std::filesystem::path& folder, bool sign = true) {
        const auto target = folder / trust_library_file_name;
        // Overwriting lets a test replace a refused stub with a good one under the same name and
        // then ask again.
        std::filesystem::copy_file(Stub(variant), target, std::filesystem::copy_options::overwrite_existing);
        if (sign) {
            // Signs the copy in place, never the stub itself, so the same stub can serve signed
            // and unsigned cases. The key is the maker's in either case; a wrong signer is
            // simulated through the table instead.
            Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                               (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                               target.string()});
        }
        return target;
    }

    // May be called again to move the install path, as the test mode loop does. A failed assertion
    // in here ends only this helper, though the test is still marked as failed.
    void SetInstallPath(const std::filesystem::path& folder) {
        constexpr ct::registry::key_options access{platform::KEY_ALL_ACCESS, 0, platform::OBJ_CASE_INSENSITIVE};
        const std::wstring_view key(trust_product_key);
        auto created = ct::registry::create_key_path(nullptr, access, key.data(), key.size());
        ASSERT_TRUE(created) << created.error().message();
        const std::wstring data = platform::Utf8ToWide(folder.string());
        const std::wstring_view name(trust_install_path_value);
        // The size is in bytes and includes the terminating null: a path of 10 characters with a
        // 4-byte wchar_t gives 44. set_value returns an error, so false means success.
        ASSERT_FALSE(ct::registry::set_value(created->key.get(), name.data(), name.size(), platform::REG_SZ,
                                             data.c_str(),
                                             static_cast<std::uint32_t>((data.size() + 1) * sizeof(wchar_t))));
    }

    // By default the host has an ordinary program name, the signature check on (integrity 0) and
    // the maker in its table. Tests change single fields before moving the host into a slot. No
    // file is created at the program path; only its name and folder matter here.
    trust_host Host(const std::wstring& program_name = L"setup", std::uint32_t integrity = 0) {
        trust_host host;
        host.program = host_folder_ / program_name;
        // The value is captured by copy because the slot calls this function after Host has
        // returned.
        host.code_integrity_options = [integrity] { return ct::outcome<std::uint32_t>(integrity); };
        host.table = TableOf("maker", 0);
        return host;
    }

    std::filesystem::path product_;
    std::filesystem::path host_folder_;
};

// The registry value is set for the whole test, so getting host_folder_ in the first block shows
// that the host program's name takes precedence over it.
TEST_F(OptionalLibrary, FolderComesFromTheHostNameOrTheRegistry) {
    SetInstallPath(product_);
    {
        optional_library slot(Host(trust_host_program_name));
        const auto folder = slot.get_trust_dll_folder();
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, host_folder_);
    }
    // The name CV-FW-HOST gets no special treatment and goes to the registry, just like an
    // unrelated program name.
    for (const auto* name : {L"CV-FW-HOST", L"setup"}) {
        optional_library slot(Host(name));
        const auto folder = slot.get_trust_dll_folder();
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_EQ(*folder, product_);
    }
}

// Without an install path get_trust_dll_folder reports an error, yet get_trust_dll still succeeds,
// because it then tries the folder of the host program.
TEST_F(OptionalLibrary, AbsentProductKeyFallsBackToTheHostFolder) {
    Place("answering", host_folder_);
    optional_library slot(Host());
    EXPECT_FALSE(slot.get_trust_dll_folder());
    const auto library = slot.get_trust_dll();
    ASSERT_TRUE(library) << library.error().message();
}

// One get_trust_dll and two validations must add up to one init call and two validate calls, so
// the module is initialised once and asked anew each time.
TEST_F(OptionalLibrary, SignedLibraryIsLoadedOnceAndAskedWithTheRequest) {
    SetInstallPath(product_);
    Place("answering", product_);
    optional_library slot(Host());
    const auto library = slot.get_trust_dll();
    ASSERT_TRUE(library) << library.error().message();
    // The slot and the test use the same loaded module, so a value written to an exported variable
    // decides what the next validation is told.
    const auto module = (*library)->module();
    *Export<std::uint64_t>(module, "stub_answer_flags") = flags::is_corvane;

    // The emoji needs two UTF-16 units. With a 4-byte wchar_t the path has 16 characters but 17
    // units, which tells a length in units from one in characters.
    const std::wstring path = L"/opt/files/\U0001F600.bin";
    const auto answer = slot.validate_with_dll(path);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    ASSERT_TRUE(slot.validate_with_dll(path));

    EXPECT_EQ(*Export<int>(module, "stub_init_calls"), 1);
    EXPECT_EQ(*Export<int>(module, "stub_validate_calls"), 2);
    const auto& request = *Export<TrustValidateRequest>(module, "stub_last_request");
    EXPECT_EQ(request.version, 3u);
    EXPECT_EQ(request.reserved0, 0u);
    EXPECT_EQ(request.flags, 0x83u);
    // The library receives UTF-16, so length and content are compared in that form and not with
    // the wide string.
    const std::u16string expected = platform::WideToUtf16(path);
    ASSERT_EQ(request.path_length, expected.size());
    EXPECT_EQ(std::memcmp(Export<char16_t>(module, "stub_last_path"), expected.data(),
                          expected.size() * sizeof(char16_t)), 0);
    const std::uint8_t zero[sizeof(request.reserved1)] = {};
    EXPECT_EQ(std::memcmp(request.reserved1, zero, sizeof(zero)), 0);
}

// What the stub is told to report, and the verdict the slot must draw from it.
struct Answer {
    std::int32_t error;
    std::uint64_t flags;
    bool trusted;
};

// Trust needs both error 0 and is_corvane; further flags neither give nor take it. Error 5 with
// is_corvane is untrusted, and so is error 0 with only hash_whitelisted and is_microsoft.
TEST_F(OptionalLibrary, OnlyAnEvaluatedMakersFileIsTrusted) {
    SetInstallPath(product_);
    Place("answering", product_);
    optional_library slot(Host());
    const auto library = slot.get_trust_dll();
    ASSERT_TRUE(library) << library.error().message();
    const auto module = (*library)->module();
    const Answer answers[] = {
        {0, flags::is_corvane, true},
        {0, flags::is_corvane | flags::hash_whitelisted | flags::chained, true},
        {5, flags::is_corvane, false},
        {-1, flags::is_corvane, false},
        {0, flags::hash_whitelisted | flags::is_microsoft, false},
        {0, 0, false},
    };
    // The path is the same each time while the expected verdict changes, so a slot that remembered
    // answers by path would fail. An error reported by the library is still a successful call with
    // the answer false, hence the assertion on result.
    for (const auto& answer : answers) {
        *Export<std::int32_t>(module, "stub_answer_error") = answer.error;
        *Export<std::uint64_t>(module, "stub_answer_flags") = answer.flags;
        const auto result = slot.validate_with_dll(L"/a/file");
        ASSERT_TRUE(result) << answer.error;
        EXPECT_EQ(*result, answer.trusted) << answer.error << " " << answer.flags;
    }
}

TEST_F(OptionalLibrary, UninitRunsOnceWhenTheSlotGoes) {
    SetInstallPath(product_);
    const auto file = Place("answering", product_);
    // Declared outside the block so that this reference outlives the slot. Without it the module
    // could be unloaded along with the slot, and its counter could not be read afterwards.
    ct::unique_module keep;
    {
        optional_library slot(Host());
        const auto library = slot.get_trust_dll();
        ASSERT_TRUE(library) << library.error().message();
        const std::wstring wide = platform::Utf8ToWide(file.string());
        auto reference = ct::load_library(0, wide.c_str(), wide.size());
        ASSERT_TRUE(reference) << reference.error().message();
        // Both handles must name the same module, otherwise the counter read below would belong to
        // another copy.
        ASSERT_EQ(reference->get(), (*library)->module());
        keep = std::move(*reference);
        EXPECT_EQ(*Export<int>(keep.get(), "stub_uninit_calls"), 0);
    }
    // The count was 0 while the slot lived and is 1 now, so the slot's destruction made the call.
    EXPECT_EQ(*Export<int>(keep.get(), "stub_uninit_calls"), 1);
}

// One way for a library that is present to be refused. Place signs with the maker's key, so a
// signer other than "maker" makes the table, not the file, the side that does not fit.
struct Refusal {
    const char* name;
    const char* variant;
    bool sign;
    const char* signer;  // the table's maker entry
    std::error_code code;
};

// Uses WithParamInterface because OptionalLibrary already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class RefusedLibrary : public OptionalLibrary, public ::testing::WithParamInterface<Refusal> {};

// The first call fails through validate_with_dll and the second through get_trust_dll, and both
// must give the same error, so the refusal is kept in the slot and shared by the two.
TEST_P(RefusedLibrary, FailureIsFinalAndReportedOnEveryValidation) {
    const auto& refusal = GetParam();
    SetInstallPath(product_);
    Place(refusal.variant, product_, refusal.sign);
    auto host = Host();
    host.table = TableOf(refusal.signer, 0);
    optional_library slot(std::move(host));

    const auto first = slot.validate_with_dll(L"/a/file");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), refusal.code) << first.error().message();

    // A good library appearing later is not looked at again.
    Place("answering", product_);
    const auto again = slot.get_trust_dll();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refusal.code);
}

// The first two cases fail the signature check. The other two are correctly signed and fail later,
// at the lookup of the exports and in the init call, each with its own error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLibrary,
    ::testing::Values(
        Refusal{"Unsigned", "answering", false, "maker", std::make_error_code(std::errc::operation_not_permitted)},
        Refusal{"SignedBySomeoneElse", "answering", true, "timestamping",
                std::make_error_code(std::errc::operation_not_permitted)},
        Refusal{"MissingUninit", "no_uninit", true, "maker", std::make_error_code(std::errc::function_not_supported)},
        Refusal{"InitFails", "init_fails", true, "maker", ct::make_win32_error(1114)}),
    [](const auto& info) { return std::string(info.param.name); });

// With the check on, a missing file is as final as a bad one: the signed library placed afterwards
// is not picked up, and error 2 comes back again.
TEST_F(OptionalLibrary, MissingLibraryWithTheCheckOnIsFinal) {
    SetInstallPath(product_);
    optional_library slot(Host());
    const auto first = slot.get_trust_dll();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ct::make_win32_error(2));
    Place("answering", product_);
    EXPECT_EQ(slot.get_trust_dll().error(), ct::make_win32_error(2));
}

TEST_F(OptionalLibrary, MissingLibraryInTestModeIsLookedForAgain) {
    for (const std::uint32_t mode : {code_integrity_test_sign, code_integrity_debug_mode}) {
        // Each mode gets its own folder, because the library placed at the end of the first round
        // would otherwise be found at the start of the second.
        const auto folder = product_ / std::to_string(mode);
        std::filesystem::create_directories(folder);
        SetInstallPath(folder);
        optional_library slot(Host(L"setup", mode));
        EXPECT_TRUE(slot.is_test_mode());
        const auto first = slot.validate_with_dll(L"/a/file");
        ASSERT_FALSE(first);
        // Error 126 is the loader's answer for a missing module, the one failure that a slot does
        // not keep.
        EXPECT_EQ(first.error(), ct::make_win32_error(126));
        // Test mode skips the self-check: an unsigned library is taken.
        Place("answering", folder, false);
        const auto second = slot.get_trust_dll();
        ASSERT_TRUE(second) << second.error().message();
    }
}

// A library that cannot be opened is refused with the system's error for the cause: with the check on as a file open
// answers it, in test mode as the loader does, whose missing module alone is looked for again.
struct OpenFailure {
    const char* name;
    // 0 leaves the signature check on; code_integrity_test_sign puts the slot in test mode.
    std::uint32_t integrity;
    std::function<std::filesystem::path(const std::filesystem::path& product)> make;  // gives the install path
    std::uint32_t code;
};

class UnopenableLibrary : public OptionalLibrary, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(UnopenableLibrary, IsRefusedWithTheSystemsError) {
    // The folder layout is made here and not in the parameter list, because product_ exists only
    // once SetUp has run.
    SetInstallPath(GetParam().make(product_));
    optional_library slot(Host(L"setup", GetParam().integrity));
    const auto first = slot.get_trust_dll();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ct::make_win32_error(GetParam().code)) << first.error().message();
}

// Puts a folder where the library file should be, so the name exists but cannot be opened as a
// library.
std::filesystem::path FolderAtTheName(const std::filesystem::path& product) {
    std::filesystem::create_directories(product / trust_library_file_name);
    return product;
}

// Returns a plain file as the install path, so the library's full path would have to pass through
// a file.
std::filesystem::path FileAsTheFolder(const std::filesystem::path& product) {
    std::ofstream(product / "file") << "not a folder";
    return product / "file";
}

// A folder at the library's name gives 5 in both modes. A path through a file gives 3 when the
// file is opened for the check, but 126 in test mode, where the loader treats it as a missing
// module.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnopenableLibrary,
    ::testing::Values(OpenFailure{"FolderAtTheName", 0, FolderAtTheName, 5},
                      OpenFailure{"FolderAtTheNameInTestMode", code_integrity_test_sign, FolderAtTheName, 5},
                      OpenFailure{"PathThroughAFile", 0, FileAsTheFolder, 3},
                      OpenFailure{"PathThroughAFileInTestMode", code_integrity_test_sign, FileAsTheFolder, 126}),
    [](const auto& info) { return std::string(info.param.name); });

// None of these option values may switch test mode on, since that would drop the signature check.
TEST_F(OptionalLibrary, TestModeReadsOnlyItsTwoBits) {
    for (const std::uint32_t options : {0x1u, 0x4u, 0x400u, 0u}) {
        optional_library slot(Host(L"setup", options));
        EXPECT_FALSE(slot.is_test_mode()) << options;
    }
    auto host = Host();
    // A query that throws counts as not being in test mode, so the check stays on. The return type
    // is spelled out because a body that only throws would be deduced as void.
    host.code_integrity_options = []() -> ct::outcome<std::uint32_t> { throw std::runtime_error("query"); };
    EXPECT_FALSE(optional_library(std::move(host)).is_test_mode());
}

}  // namespace
}  // namespace optional_library_test
}  // namespace ctp::trust

namespace ctp::trust {
namespace optional_library_test {
namespace {

// A module loaded earlier under a descriptor name must not stand in for the checked file that now has that number.
TEST_F(OptionalLibrary, StaleModuleUnderTheDescriptorNameIsRefused) {
    SetInstallPath(product_);
    const auto other_folder = root_.Path() / "other";
    std::filesystem::create_directories(other_folder);
    const auto other = Place("no_uninit", other_folder, false);
    // Test mode: an unsigned library would be taken, and a missing one looked for again.
    optional_library slot(Host(L"setup", code_integrity_test_sign));
    ASSERT_EQ(slot.get_trust_dll().error(), ct::make_win32_error(126));  // opens whatever the attempt keeps open
    // Lives outside the block so that the module stays loaded after the descriptor closes at the
    // block's end and its number becomes free again.
    ct::unique_module stale;
    {
        int error = 0;
        const auto fd = platform::OpenFileForReading(other, error);
        ASSERT_TRUE(fd) << error;
        // Loading through the descriptor's path makes the loader remember the module under that
        // name, and a later load of the same name returns the module already in memory.
        const std::wstring name = L"/proc/self/fd/" + std::to_wstring(fd.Get());
        auto loaded = ct::load_library(0, name.c_str(), name.size());
        ASSERT_TRUE(loaded) << loaded.error().message();
        stale = std::move(*loaded);
    }
    // The next attempt opens this file, and the system hands out the lowest free descriptor
    // number, the one just released. The name then leads the loader to the stale module. An
    // unsigned library is accepted in test mode, so the refusal comes from that mismatch.
    Place("answering", product_, false);
    const auto library = slot.get_trust_dll();
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error(), std::make_error_code(std::errc::operation_not_permitted));
}

}  // namespace
}  // namespace optional_library_test
}  // namespace ctp::trust

namespace ctp::trust {
namespace optional_library_test {
namespace {

bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class OptionalLibraryLog : public OptionalLibrary {
protected:
    // The members below are constructed before SetUp runs, so the session is in place before
    // verbose logging is switched on and before any slot writes to the log.
    void SetUp() override {
        log_enable_verbose();
        OptionalLibrary::SetUp();
    }

    InstallCore::testing::ThresholdGuard thresholds_;
    InstallCore::testing::LoggedSession session_;
};

// Covers a refusal for a missing export first, then an answer that is logged with its error and
// flags.
TEST_F(OptionalLibraryLog, AnswersAndRefusalsAreLogged) {
    SetInstallPath(product_);
    const auto file = Place("no_uninit", product_);
    {
        optional_library slot(Host());
        ASSERT_FALSE(slot.validate_with_dll(L"/a/file"));
    }
    const auto lines = session_.Messages();
    EXPECT_TRUE(HasLineContaining(lines, "failed to get exported function 'crv_trust_uninit'"));
    // The stub lacks only the uninit export, so init must not be reported as missing.
    EXPECT_FALSE(HasLineContaining(lines, "failed to get exported function 'crv_trust_init'"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] '" + file.string() + "' doesn't have expected exports"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] failed to load trust dll"));

    Place("answering", product_);
    // A new slot is needed, as the first one would have kept its refusal. It finds the good stub
    // now lying under the same name.
    optional_library slot(Host());
    const auto library = slot.get_trust_dll();
    ASSERT_TRUE(library) << library.error().message();
    *Export<std::int32_t>((*library)->module(), "stub_answer_error") = 5;
    *Export<std::uint64_t>((*library)->module(), "stub_answer_flags") = flags::is_corvane | flags::hash_whitelisted;
    const auto answer = slot.validate_with_dll(L"/a/file");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    const auto later = session_.Messages();
    // 72 is the decimal sum of the two flags set above, 64 and 8, and the brackets name each of
    // them. The flags are logged although error 5 makes the answer untrusted.
    EXPECT_TRUE(HasLineContaining(later,
                                  "[trust] validated '/a/file' using dll, error: 5, flags: 72 [is_corvane][hash_whitelisted]"));
}

}  // namespace
}  // namespace optional_library_test
}  // namespace ctp::trust

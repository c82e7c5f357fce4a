#include "InstallCore/src/AppxInstaller/AppxBundleInfoProvider.h"
#include "InstallCore/src/AppxInstaller/AppxInstaller.h"
#include "InstallCore/src/AppxInstaller/AppxInstallerExtAPIs.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/tests/AppxInstaller/AppxTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/identity/Identity.h"
#include "platform/native/ComApartment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace appx_installer_test {
namespace {

using InstallCore::testing::AppxTestPackages;
namespace appx = platform::appx;

// The package manager seam, recording each call; searches answer from the table the test sets.
class RecordingPackageManager : public InstallCore::PackageManagerWrapper {
public:
    // Dependencies are appended to the call by file name, each with a plus sign, for example
    // "stage app-1.0.0.0.msixbundle +a.appx". A null list and an empty one look the same in the
    // record.
    std::int32_t Stage(const std::wstring& uri, const DependencyUris* dependencies) override {
        std::wstring call = L"stage " + Name(uri);
        if (dependencies != nullptr) {
            for (const std::wstring& dependency : *dependencies) call += L" +" + Name(dependency);
        }
        return Record(call);
    }
    std::int32_t Provision(const std::wstring& family) override { return Record(L"provision " + family); }
    std::int32_t Add(const std::wstring& uri) override { return Record(L"add " + Name(uri)); }
    std::int32_t Remove(const std::vector<std::wstring>& names) override {
        std::wstring call = L"remove";
        for (const std::wstring& name : names) call += L" " + name;
        return Record(call);
    }
    std::int32_t Deprovision(const std::wstring& family) override { return Record(L"deprovision " + family); }
    std::int32_t Update(const std::wstring& uri, const DependencyUris*) override { return Record(L"update " + Name(uri)); }
    // The names are filled in even when a failing code is returned, so the case without bundles
    // shows that the installer goes by the code and not by the list.
    std::int32_t FindBundles(const std::wstring& family, std::vector<std::wstring>& names) override {
        names = bundles;
        return Record(L"find bundles " + family);
    }
    // Ignores the search arguments and returns one bundle record for each version in installed.
    // Those texts must be valid versions, because the parse result is used without a check.
    std::vector<appx::PackageRecord> FindPackages(const std::wstring&, const std::wstring&, std::uint32_t) override {
        std::vector<appx::PackageRecord> found;
        for (const std::string& version : installed) {
            appx::PackageRecord record;
            record.identity.name = AppxTestPackages::kName;
            record.identity.publisher = platform::testing::AppxFixtures::kPublisher;
            record.identity.version = *appx::ParsePackageVersion(version);
            record.identity.resourceId = "~";
            record.isBundle = true;
            found.push_back(record);
        }
        return found;
    }
    std::vector<appx::PackageUserInformation> GetInstallState(const std::wstring&) override { return users; }

    // Keeps what follows the last slash, so expected calls do not depend on the package folder.
    // Without a slash, npos + 1 wraps to 0 and the whole text is kept.
    static std::wstring Name(const std::wstring& uri) { return uri.substr(uri.find_last_of(L'/') + 1); }
    // The call is recorded before its code is looked up, so failing calls are listed too. The key
    // is the text up to the first space: a code for "find" applies to "find bundles F_x".
    std::int32_t Record(const std::wstring& call) {
        calls.push_back(call);
        const auto code = codes.find(call.substr(0, call.find(L' ')));
        return code == codes.end() ? 0 : code->second;
    }

    std::vector<std::string> installed;
    std::vector<appx::PackageUserInformation> users;
    std::vector<std::wstring> bundles;
    std::map<std::wstring, std::int32_t> codes;   // by the call's first word
    std::vector<std::wstring> calls;
};

// Writes the session number even when it reports failure. A case can thus offer session 0 together
// with a failed lookup and show that the number is not used then.
class FixedSession : public InstallCore::AppxInstallerExtAPIs {
public:
    bool ProcessIdToSessionId(std::uint32_t, std::uint32_t& session) override {
        session = value;
        return succeeds;
    }
    std::uint32_t value = 3;
    bool succeeds = true;
};

// Hands the two fakes to the base class's constructor and passes null as its third argument.
class TestInstaller : public InstallCore::AppxInstaller {
public:
    TestInstaller(std::shared_ptr<RecordingPackageManager> manager, std::shared_ptr<FixedSession> session)
        : AppxInstaller(std::move(manager), std::move(session), nullptr) {}
};

// Builds the SID form for a Unix user from the user id of the test process, so id 1000 gives
// S-1-22-1-1000. It has to match what the installer takes for the caller.
std::string CallerSid() { return "S-1-22-1-" + std::to_string(platform::CurrentUserId()); }

class AppxInstallerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(packages_.ready); }

    // Makes a new installer for each call while the fakes stay with the fixture, so their records
    // can be read after it is gone. These tests always install without the sysprep flag.
    std::int32_t Install(const std::string& bundle, const std::wstring& dependencies = L"") {
        TestInstaller installer(manager_, session_);
        return installer.Install(packages_.WidePath(bundle), dependencies, false);
    }
    bool Logged(const std::string& message) {
        const auto messages = log_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    InstallCore::testing::LoggedSession log_;
    AppxTestPackages& packages_ = AppxTestPackages::Get();
    std::shared_ptr<RecordingPackageManager> manager_ = std::make_shared<RecordingPackageManager>();
    std::shared_ptr<FixedSession> session_ = std::make_shared<FixedSession>();
};

// One row of the install table. The codes are keyed by the first word of a call, and a step
// without an entry succeeds with 0.
struct DecisionCase {
    const char* label;
    std::vector<std::string> installed;
    std::uint32_t session;
    bool sessionKnown;
    bool installedForCaller;
    std::map<std::wstring, std::int32_t> codes;
    std::int32_t result;
    std::vector<std::wstring> calls;
};

class AppxInstallerDecision : public AppxInstallerTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(AppxInstallerDecision, FollowsTheTableOverVersionsSessionsAndUsers) {
    const DecisionCase& c = GetParam();
    manager_->installed = c.installed;
    manager_->codes = c.codes;
    session_->value = c.session;
    session_->succeeds = c.sessionKnown;
    // Both lists hold another user with state 2 and the caller with state 1; only the caller's own
    // entry with state 2 makes the difference. It comes last, so a check that stopped at the first
    // entry for the caller, or ignored the SID, would fail a case.
    if (c.installedForCaller) manager_->users = {{"S-1-22-1-4242", 2}, {CallerSid(), 1}, {CallerSid(), 2}};
    else manager_->users = {{"S-1-22-1-4242", 2}, {CallerSid(), 1}};
    EXPECT_EQ(Install("app-1.0.0.0.msixbundle"), c.result) << c.label;
    EXPECT_EQ(manager_->calls, c.calls) << c.label;
}

const std::wstring kBundle = L"app-1.0.0.0.msixbundle";
const std::wstring kProvision = L"provision " + AppxTestPackages::Family();

INSTANTIATE_TEST_SUITE_P(
    Cases, AppxInstallerDecision,
    ::testing::Values(
        DecisionCase{"new install stages provisions and adds", {}, 3, true, false, {}, 0,
                     {L"stage " + kBundle, kProvision, L"add " + kBundle}},
        DecisionCase{"a failed stage stops", {}, 3, true, false, {{L"stage", -2146762496}}, -2146762496,
                     {L"stage " + kBundle}},
        DecisionCase{"a failed add is the result", {}, 3, true, false, {{L"add", 5}}, 5,
                     {L"stage " + kBundle, kProvision, L"add " + kBundle}},
        DecisionCase{"older installed updates for the caller", {"0.9.0.0"}, 3, true, false, {}, 0,
                     {L"stage " + kBundle, kProvision, L"update " + kBundle}},
        DecisionCase{"an update in session 0 touches no user", {"0.9.0.0"}, 0, true, false, {}, 0,
                     {L"stage " + kBundle, kProvision}},
        DecisionCase{"an unknown session counts as a user's", {"0.9.0.0"}, 0, false, false, {}, 0,
                     {L"stage " + kBundle, kProvision, L"update " + kBundle}},
        DecisionCase{"an update the caller has already is skipped", {"0.9.0.0"}, 3, true, true, {}, 0,
                     {L"stage " + kBundle, kProvision}},
        DecisionCase{"a failing update call still succeeds", {"0.9.0.0"}, 3, true, false, {{L"update", 9}}, 0,
                     {L"stage " + kBundle, kProvision, L"update " + kBundle}},
        DecisionCase{"newer installed provisions the installed family", {"2.0.0.0"}, 3, true, false, {}, 0, {kProvision}},
        DecisionCase{"same version installed for the caller does nothing", {"1.0.0.0"}, 3, true, true, {}, 0, {}},
        DecisionCase{"same version staged only is provisioned", {"1.0.0.0"}, 3, true, false, {}, 0, {kProvision}},
        DecisionCase{"of several bundles the highest is compared", {"0.5.0.0", "1.5.0.0", "0.9.0.0"}, 3, true, false,
                     {}, 0, {kProvision}}),
    [](const auto& info) {
        // Labels are written as sentences, but test names may not contain spaces, so each
        // character that is not a letter or digit becomes an underscore.
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The match is on the exact ending ".appx": b.APPX and c.msix are left out, while x.appx counts
// although it is a directory.
TEST_F(AppxInstallerTest, OnlyLowerCaseAppxFilesAreDependencies) {
    const auto folder = log_.Root().Path() / "deps";
    std::filesystem::create_directories(folder / "x.appx");
    for (const char* name : {"a.appx", "b.APPX", "c.msix"}) std::ofstream(folder / name) << name;
    EXPECT_EQ(Install("app-1.0.0.0.msixbundle", platform::Utf8ToWide(folder.string())), 0);
    // Stops the test when nothing was recorded, since the next line reads the first element.
    ASSERT_FALSE(manager_->calls.empty());
    EXPECT_EQ(manager_->calls[0], L"stage " + kBundle + L" +a.appx +x.appx");
}

// The folder is checked before the package manager is used, so a wrong dependency path leaves
// nothing staged.
TEST_F(AppxInstallerTest, AMissingDependencyFolderIsAFileSystemError) {
    EXPECT_EQ(Install("app-1.0.0.0.msixbundle", L"/nonexistent/deps"), 160);
    EXPECT_TRUE(manager_->calls.empty());
    EXPECT_TRUE(Logged("Failed to execute appx install, wrong input paramters."));
}

// An app package that is not a bundle exists and can be opened, but fails when the bundle reader
// is asked for. The missing file in the next test fails one step earlier, and the log tells the
// two apart although both return 160.
TEST_F(AppxInstallerTest, APackageThatIsNotABundleCannotBeParsed) {
    EXPECT_EQ(Install("app1.appx"), 160);
    EXPECT_TRUE(Logged("Failed to parse URI: " + packages_.Path("app1.appx").string() + " for app info."));
    EXPECT_TRUE(Logged("get_bundle_reader failed."));
}

TEST_F(AppxInstallerTest, AMissingFileFailsAtOpening) {
    EXPECT_EQ(Install("missing.msixbundle"), 160);
    EXPECT_TRUE(Logged("SHCreateStreamOnFileEx failed with error: 0x80070002"));
}

TEST_F(AppxInstallerTest, AThreadInTheOtherApartmentCannotInstall) {
    // Puts the test's thread into a single-threaded apartment first, so the installer's own
    // request for the other mode is refused. The result must be 0, or the thread was already
    // initialized and the test would prove nothing.
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED), 0);
    EXPECT_EQ(Install("app-1.0.0.0.msixbundle"), 160);
    // Balances the initialization above. Without it the thread would keep its apartment, and later
    // installs on the same thread would fail in the same way.
    platform::CoUninitialize();
    EXPECT_TRUE(Logged("Install error. Exception: Cannot change thread mode after it is set."));
    EXPECT_TRUE(manager_->calls.empty());
}

struct RemoveCase {
    const char* label;
    std::wstring family;
    std::map<std::wstring, std::int32_t> codes;
    std::int32_t result;
    std::vector<std::wstring> calls;
};

class AppxInstallerRemove : public AppxInstallerTest, public ::testing::WithParamInterface<RemoveCase> {};

// Two bundles are offered in every case, and both must be handed over in a single remove call.
TEST_P(AppxInstallerRemove, DeprovisionsFindsAndRemovesInOrder) {
    manager_->codes = GetParam().codes;
    manager_->bundles = {L"one", L"two"};
    TestInstaller installer(manager_, session_);
    EXPECT_EQ(installer.Remove(GetParam().family), GetParam().result) << GetParam().label;
    EXPECT_EQ(manager_->calls, GetParam().calls) << GetParam().label;
}

// The first step that fails ends the removal, and its code is the result: when finding bundles
// gives 15601, no remove call follows. An empty family is refused with 160 before the package
// manager is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppxInstallerRemove,
    ::testing::Values(RemoveCase{"empty family", L"", {}, 160, {}},
                      RemoveCase{"all steps", L"F_x", {}, 0, {L"deprovision F_x", L"find bundles F_x", L"remove one two"}},
                      RemoveCase{"deprovision fails", L"F_x", {{L"deprovision", 7}}, 7, {L"deprovision F_x"}},
                      RemoveCase{"no bundles", L"F_x", {{L"find", 15601}}, 15601,
                                 {L"deprovision F_x", L"find bundles F_x"}},
                      RemoveCase{"removal fails", L"F_x", {{L"remove", -5}}, -5,
                                 {L"deprovision F_x", L"find bundles F_x", L"remove one two"}}),
    [](const auto& info) {
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The version is compared only when parses is true, so a refused text can leave it empty.
struct VersionCase {
    const wchar_t* text;
    bool parses;
    appx::PackageVersion version;
};

class AppxInstallerVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AppxInstallerVersion, KeepsTheLowSixteenBitsOfEachPiece) {
    appx::PackageVersion version;
    EXPECT_EQ(InstallCore::AppxInstaller::ParsePackageVersion(GetParam().text, version), GetParam().parses);
    if (GetParam().parses) {
        EXPECT_EQ(version, GetParam().version);
    }
}

// At least three pieces are needed: "1.2" is refused, "1.2.3" gets 0 as its fourth number, and a
// fifth piece is dropped. Leading spaces and trailing letters in a piece are passed over, so "2x"
// reads as 2. 65537 is 0x10001, and its low sixteen bits leave 1.
INSTANTIATE_TEST_SUITE_P(Cases, AppxInstallerVersion,
                         ::testing::Values(VersionCase{L"10.0.2.7", true, {10, 0, 2, 7}},
                                           VersionCase{L"1.2.3", true, {1, 2, 3, 0}},
                                           VersionCase{L"1.2.3.4.5", true, {1, 2, 3, 4}},
                                           VersionCase{L" 1.2x.3.4", true, {1, 2, 3, 4}},
                                           VersionCase{L"65537.0.0.0", true, {1, 0, 0, 0}},
                                           VersionCase{L"1.2", false, {}}));

// A text with too few pieces returns false, but a piece that is no number, or one too large to
// convert, throws instead. Callers must be ready for both.
TEST(AppxInstallerVersionText, PiecesWithoutDigitsOrOutOfRangeRaise) {
    appx::PackageVersion version;
    EXPECT_THROW(InstallCore::AppxInstaller::ParsePackageVersion(L"a.b.c.d", version), std::invalid_argument);
    EXPECT_THROW(InstallCore::AppxInstaller::ParsePackageVersion(L"99999999999.0.0.0", version), std::out_of_range);
    EXPECT_EQ(InstallCore::AppxInstaller::FormatPackageVersion({10, 0, 2, 7}), L"10.0.2.7");
    // The packed number holds four fields of sixteen bits, the highest first: 000A, 0000, 0002 and
    // 0007 read as 10, 0, 2 and 7.
    EXPECT_EQ(InstallCore::AppxBundleInfoProvider::VersionText(0x000A000000020007ull), L"10.0.2.7");
    EXPECT_EQ(InstallCore::AppxBundleInfoProvider::VersionText(0), L"0.0.0.0");
}

}  // namespace
}  // namespace appx_installer_test

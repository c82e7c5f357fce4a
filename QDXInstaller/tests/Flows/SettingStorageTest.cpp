/*
 * Checks how install settings leave the installer, as a JSON file in the run's cache folder and as
 * entries handed to a client, and how a folder that only root may change gets created. The fixture
 * prepares a private cache folder under a test root, and the storage tests write into it.
 * ScriptedClient answers in place of the product and fails a chosen number of writes, while
 * SteppedStorage replaces clock and pause, so a time-out is counted and not waited for. The folder
 * tests put obstacles in the way of Create, then compare its result, the disk and the logged code.
 */
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Common/RoostClient.h"
#include "QDXInstaller/src/Flows/SecureFolder.h"
#include "QDXInstaller/src/Flows/SettingStorage.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/testing/BindMount.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace setting_storage_test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged, which the UTF-8 comparison below relies on. A file that
// cannot be opened gives an empty string and no error, so it shows up as a failed comparison.
std::string ReadFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// GoogleTest builds a new fixture object for each test, so no file or setting carries over from
// one test to the next.
class SettingStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.Path() / "tmp/qdxcache_1";
        fs::create_directories(folder_);
        // Set explicitly because create_directories is subject to the umask. Owner-only access
        // matters: the writer refuses a folder that everyone may change, as
        // AFolderThatCannotBeUsedGivesNoPath shows.
        fs::permissions(folder_, fs::perms::owner_all);
    }
    // Declared first, so it is constructed before the members below and destroyed after them.
    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    Installer::SettingStorage storage_;
    fs::path folder_;
};

struct FileCase {
    std::vector<std::pair<const char*, bool>> bools;
    // Null leaves Product.EULAVersion unset, and the expected file then has no
    // installer.eula_version entry.
    const wchar_t* eulaVersion;
    std::string expected;  // with the date as D
};

TEST_F(SettingStorageTest, FileHoldsTheEntriesOfThisInstallation) {
    // The first case sets nothing and so pins the defaults: direct_install, web and direct. The
    // second, in factory and offline mode, gets pre_installed_build, local and factory. The third,
    // in techbench mode, keeps direct_install and web but fills subscription_flow. Both cases with
    // Installer.ShowEULA also hold euladate. The last case carries two non-ASCII characters, which
    // must reach the file as the UTF-8 bytes C3 A9 and E4 B8 AD.
    const std::vector<FileCase> cases = {
        {{}, nullptr,
         R"({"settings":[{"key":"product_install_date","values":{"value":"D"}},)"
         R"({"key":"product_install_type","values":{"value":"direct_install"}},)"
         R"({"key":"product_install_media","values":{"value":"web"}},)"
         R"({"key":"subscription_flow","values":{"value":""}},)"
         R"({"key":"product_acquisition_flow","values":{"value":"direct"}}]})"},
        {{{"OEM.FactoryMode", true}, {"Installer.OfflineMode", true}, {"Installer.ShowEULA", true}}, nullptr,
         R"({"settings":[{"key":"product_install_date","values":{"value":"D"}},)"
         R"({"key":"product_install_type","values":{"value":"pre_installed_build"}},)"
         R"({"key":"product_install_media","values":{"value":"local"}},)"
         R"({"key":"subscription_flow","values":{"value":""}},)"
         R"({"key":"product_acquisition_flow","values":{"value":"factory"}},)"
         R"({"key":"euladate","values":{"value":"D"}}]})"},
        {{{"Installer.TechbenchMode", true}, {"Installer.ShowEULA", true}}, L"4.\u00e9\u4e2d",
         R"({"settings":[{"key":"product_install_date","values":{"value":"D"}},)"
         R"({"key":"product_install_type","values":{"value":"direct_install"}},)"
         R"({"key":"product_install_media","values":{"value":"web"}},)"
         R"({"key":"subscription_flow","values":{"value":"techbench"}},)"
         R"({"key":"product_acquisition_flow","values":{"value":"tech_bench"}},)"
         R"({"key":"euladate","values":{"value":"D"}},)"
         "{\"key\":\"installer.eula_version\",\"values\":{\"value\":\"4.\xC3\xA9\xE4\xB8\xAD\"}}]}"},
    };
    for (const FileCase& entry : cases) {
        // New models for each case, since a flag set for one case would otherwise still be set in
        // the next.
        flow_test_support::Models models;
        for (const auto& [key, value] : entry.bools) models.settings.SetBool(key, value);
        if (entry.eulaVersion != nullptr) models.settings.SetString("Product.EULAVersion", std::wstring(entry.eulaVersion));
        const std::wstring path = storage_.WriteInstallSettingsFile(models.settings, folder_.wstring());
        // An assertion that ends the test, because the steps below read the file at this path.
        ASSERT_EQ(path, (folder_ / "install_settings.json").wstring());
        std::string text = ReadFile(path);
        // The date is whatever now is; its form is checked elsewhere.
        for (std::size_t at = text.find("\"value\":\"20"); at != std::string::npos; at = text.find("\"value\":\"20")) {
            // The matched text up to the date, "value":" with its quotes, is 9 characters long, so
            // at + 9 is the date's first digit. The date takes 21 characters, as in 2024-05-01
            // 13:45:07.0. The D put in its place no longer matches the search, so the loop moves
            // on to the next date and ends after the last.
            text.replace(at + 9, 21, "D");
        }
        // Comparing the whole text also fixes the order of the entries and the absence of white
        // space, which a comparison of parsed values would miss.
        EXPECT_EQ(text, entry.expected);
    }
}

TEST_F(SettingStorageTest, FolderWithTrailingSlashGetsNoExtraSeparator) {
    // The result is compared as a string on purpose. Comparing fs::path objects goes element by
    // element and would treat a doubled separator as equal to a single one.
    const std::wstring path = storage_.WriteInstallSettingsFile(models_.settings, folder_.wstring() + L"/");
    EXPECT_EQ(path, folder_.wstring() + L"/install_settings.json");
    EXPECT_TRUE(fs::is_regular_file(path));
}

// The file lies in this run's own cache folder, which goes at the end of the run and, after a crash, at the start of
// the next: a flush to the disk would buy nothing. Readers still find it whole, and a second write replaces it whole.
TEST_F(SettingStorageTest, TheFileInTheRunsOwnFolderIsWrittenWithoutFlushes) {
    // The first round creates the file and the second meets an existing one, so both ways of
    // writing are covered.
    for (int write = 1; write <= 2; ++write) {
        // The counter runs on across writes, so only the difference around one call says anything
        // about that call.
        const std::uint64_t before = platform::AtomicFileFlushesMade();
        const std::wstring path = storage_.WriteInstallSettingsFile(models_.settings, folder_.wstring());
        ASSERT_EQ(path, (folder_ / "install_settings.json").wstring()) << "write " << write;
        EXPECT_EQ(platform::AtomicFileFlushesMade() - before, 0u) << "write " << write;
        InstallCore::JSONParser document;
        EXPECT_TRUE(document.Parse(platform::Utf8ToWide(ReadFile(path)))) << "write " << write;
    }
    EXPECT_EQ(fs::directory_iterator(folder_)->path().filename(), "install_settings.json");
    // Exactly one entry means that two writes left no temporary file beside the result. It also
    // makes the check above independent of the order in which the directory is listed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// A failed write is a failure: no path comes back.
TEST_F(SettingStorageTest, AFolderThatCannotBeUsedGivesNoPath) {
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link leads to an existing folder, so a writer that followed it would find somewhere to
    // write. Its parent, tmp, already exists because SetUp created the cache folder below it.
    fs::create_directory_symlink(elsewhere, root_.Path() / "tmp/linked");
    const fs::path open = root_.Path() / "tmp/open";
    fs::create_directories(open);
    // Set after creation, because the umask would otherwise take write access away from group and
    // others, and the folder might then be accepted.
    fs::permissions(open, fs::perms::all);
    for (const fs::path& folder : {root_.Path() / "tmp/missing", root_.Path() / "tmp/linked", open}) {
        EXPECT_EQ(storage_.WriteInstallSettingsFile(models_.settings, folder.wstring()), L"") << folder;
    }
    // An empty path alone would not prove that nothing was written. These two checks show that no
    // file went through the link or into the open folder.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(open / "install_settings.json"));
}

TEST(SettingStorageTime, TimeTextIsUtcWithAConstantFraction) {
    using namespace std::chrono;
    // 999 milliseconds is the telling value: the text must still end in 07.0, so the fraction is
    // neither printed nor rounded up to second 08.
    const auto time = sys_days{year{2024} / 5 / 1} + hours{13} + minutes{45} + seconds{7} + milliseconds{999};
    EXPECT_EQ(Installer::SettingStorage::TimeText(time), L"2024-05-01 13:45:07.0");
}

// A client whose answers are set through its fields and which records its calls, so a test can
// count the attempts as well as look at the outcome.
class ScriptedClient : public Installer::RoostClient {
public:
    std::error_code GetSetting(const std::wstring& name, std::wstring& value) override {
        ++reads;
        // Only the one name held in present is found. A failed read is counted too, since reads
        // goes up before this test.
        if (name != present) return std::make_error_code(std::errc::no_such_file_or_directory);
        value = L"yes";
        return {};
    }
    std::error_code WriteSettings(const Entries& entries) override {
        written.push_back(entries);
        // The entries are stored before the size is compared, so the size is the number of the
        // current call. With failures at 4, calls 1 to 4 time out and call 5 succeeds.
        return written.size() <= failures ? std::make_error_code(std::errc::timed_out) : std::error_code();
    }
    std::wstring present;
    std::size_t failures = 0;
    int reads = 0;
    std::vector<Entries> written;
};

TEST_F(SettingStorageTest, ProductWritesAreTriedFiveTimes) {
    // With 0 failures one write is enough. With 4 the fifth and last attempt succeeds. With 9 the
    // storage gives up after five writes and returns an error, so the expected counts are 1, 5 and
    // 5.
    for (const std::size_t failures : {std::size_t{0}, std::size_t{4}, std::size_t{9}}) {
        ScriptedClient client;
        client.failures = failures;
        const std::error_code result = storage_.WriteSettingsToProduct(models_.settings, &client);
        EXPECT_EQ(static_cast<bool>(result), failures >= 5);
        EXPECT_EQ(client.written.size(), std::min<std::size_t>(failures + 1, 5));
        ASSERT_FALSE(client.written.empty());
        // The checks below index into this list, so a wrong size has to end the test here.
        ASSERT_EQ(client.written[0].size(), 3u);
        EXPECT_EQ(client.written[0][0], (std::pair<std::wstring, std::wstring>{L"subscription_flow", L""}));
        EXPECT_EQ(client.written[0][1], (std::pair<std::wstring, std::wstring>{L"product_acquisition_flow", L"direct"}));
        // Only the key is compared for this entry; its value is left out of the check.
        EXPECT_EQ(client.written[0][2].first, L"over_install_date_time");
    }
    // Without a client nothing is attempted and the result is a failure.
    EXPECT_EQ(storage_.WriteSettingsToProduct(models_.settings, nullptr), std::make_error_code(std::errc::not_connected));
}

// Time passes only through the storage's own clock and pause, so the wait is checked without waiting.
class SteppedStorage : public Installer::SettingStorage {
public:
    int pauses = 0;

protected:
    // Moves the clock on by exactly the interval asked for, so the loop under test sees time pass
    // although the call returns at once.
    void Pause(std::chrono::seconds interval) override {
        ++pauses;
        now_ += interval;
    }
    std::chrono::steady_clock::time_point SteadyNow() override { return now_; }

private:
    // The starting point is arbitrary, as a wait depends only on differences between readings.
    std::chrono::steady_clock::time_point now_{};
};

TEST_F(SettingStorageTest, WaitForSettingReadsUntilTheTimeOut) {
    ScriptedClient present;
    present.present = L"orrery.wsc.api.query.result";
    SteppedStorage quick;
    // The setting is there at the first read, so the wait must end without a single pause.
    EXPECT_TRUE(quick.WaitForSetting(&present, L"orrery.wsc.api.query.result", 30, 2));
    EXPECT_EQ(present.reads, 1);
    EXPECT_EQ(quick.pauses, 0);

    ScriptedClient absent;
    SteppedStorage slow;
    EXPECT_FALSE(slow.WaitForSetting(&absent, L"orrery.wsc.api.query.result", 30, 2));
    // One read at 0 seconds and one after each 2-second step up to and including second 30 make 30
    // / 2 + 1 = 16. A loop that stopped before the read at the limit would make 15.
    EXPECT_EQ(absent.reads, 16);
}

TEST_F(SettingStorageTest, SecureFolderIsRootsAndNeverReachedThroughALink) {
    Installer::SecureFolder folder;
    // An empty name is refused outright.
    EXPECT_FALSE(folder.Create(L"", false));
    ASSERT_TRUE(folder.Create(L"Corvane\\qdx", false));
    // The backslash separates folders in the name passed in, and the result lies under var/lib of
    // the test root.
    const fs::path made = root_.Path() / "var/lib/Corvane/qdx";
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The mask 022 picks the write bits of group and others; neither may be set.
    EXPECT_EQ(info.st_mode & 022, 0u);

    // An existing folder keeps its content.
    std::ofstream(made / "kept") << "x";
    ASSERT_TRUE(folder.Create(L"Corvane\\qdx", false));
    EXPECT_TRUE(fs::exists(made / "kept"));

    // One that others could change meanwhile is not taken over.
    fs::permissions(made, fs::perms::all);
    // Refusing leaves the folder as it is. Only the call with true, below, may clear it away.
    EXPECT_FALSE(folder.Create(L"Corvane\\qdx", false));

    // Replaced: the old content goes.
    ASSERT_TRUE(folder.Create(L"Corvane\\qdx", true));
    EXPECT_FALSE(fs::exists(made / "kept"));

    // A link in place of the folder, or on the way to it, is never used.
    const fs::path target = root_.Path() / "target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, root_.Path() / "var/lib/Corvane/linked");
    EXPECT_FALSE(folder.Create(L"Corvane\\linked", false));
    // Here the link is a parent and not the last part of the path. Following it would create inner
    // inside target, which the last check would notice.
    EXPECT_FALSE(folder.Create(L"Corvane\\linked\\inner", false));
    EXPECT_TRUE(fs::is_empty(target));
}

struct SecureFolderFailure {
    const char* name;
    std::function<void(const fs::path& lib)> arrange;  // lib: the ProgramData folder
    std::string line;                                   // with the folder's path as $
};

// A folder that cannot be made is logged with the system's code of what stood in the way, never an errno.
TEST(SecureFolderLog, AFolderThatCannotBeMadeGivesTheSystemsCode) {
    const SecureFolderFailure cases[] = {
        {"FileOnTheWay", [](const fs::path& lib) { std::ofstream(lib / "Corvane") << "x"; },
         "Create directory error: 3, path: $"},
        {"LinkInItsPlace",
         [](const fs::path& lib) {
             // Creating target also creates Corvane as a real folder, so the link named qdx is the
             // only obstacle in this case.
             fs::create_directories(lib / "Corvane" / "target");
             fs::create_directory_symlink(lib / "Corvane" / "target", lib / "Corvane" / "qdx");
         },
         "Create directory error: 5, path: $"},
        {"OthersMayChangeIt",
         [](const fs::path& lib) {
             fs::create_directories(lib / "Corvane" / "qdx");
             fs::permissions(lib / "Corvane" / "qdx", fs::perms::all);
         },
         "Create directory error: 5, path: $"},
    };
    for (const SecureFolderFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case brings its own root and messages, so a line logged by an
        // earlier case cannot satisfy the check.
        InstallCore::testing::LoggedSession session;
        const fs::path lib = session.Root().Path() / "var/lib";
        fs::create_directories(lib);
        // Folders only root may change on the way, whatever the caller's umask.
        fs::permissions(lib.parent_path(), fs::perms(0755));
        fs::permissions(lib, fs::perms(0755));
        // Runs after the parent folders have their modes, so the prepared obstacle is the one
        // thing that can make Create fail.
        c.arrange(lib);
        EXPECT_FALSE(Installer::SecureFolder().Create(L"Corvane\\qdx", false));
        std::string line = c.line;
        // The root's path is known only at run time, so the expected line carries $ until here.
        line.replace(line.find('$'), 1, (lib / "Corvane/qdx").string());
        EXPECT_THAT(session.Messages(), ::testing::Contains(line));
    }
}

// A folder to replace that can be neither deleted nor moved (something is mounted at it): the move's failure gives
// the system's code of a name in use.
TEST(SecureFolderLog, AFolderThatCannotBeMovedGivesTheSystemsCode) {
    InstallCore::testing::LoggedSession session;
    const fs::path made = session.Root().Path() / "var/lib/Corvane/qdx";
    const fs::path held = session.Root().Path() / "held";
    fs::create_directories(made);
    fs::create_directories(held);
    // Declared after session and therefore destroyed before it, so the mount object is gone when
    // the session ends.
    platform::testing::BindMount mount(held, made);
    // Mounting needs rights that not every test environment grants, so a refusal skips the test
    // and does not fail it.
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount here: " << std::strerror(mount.Error());

    // The result is dropped deliberately: this test is about the logged line alone.
    static_cast<void>(Installer::SecureFolder().Create(L"Corvane\\qdx", true));

    EXPECT_THAT(session.Messages(), ::testing::Contains("Failed to move path: " + made.string() + ". Error: 32"));
}

}  // namespace
}  // namespace setting_storage_test

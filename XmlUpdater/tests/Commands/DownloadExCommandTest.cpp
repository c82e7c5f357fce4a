#include "XmlUpdater/Commands/DownloadExCommand.h"

#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/WebCache/WebCacheTestSupport.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/ScopedCurrentFolder.h"
#include "platform/testing/ThreadWithoutAccessOverride.h"
#include "platform/text/TextEncoding.h"

#include <fstream>

namespace XMLUpdater::v3::testing {
namespace download_ex_command_test {
namespace {

namespace fs = std::filesystem;

// The host's validator: a file is trusted when its content begins with "SIGNED".
class PrefixValidator : public IFileValidator {
public:
    bool Validate(const std::wstring& path) override {
        std::ifstream in(fs::path(platform::WideToUtf8(path)), std::ios::binary);
        std::string head(6, '\0');
        in.read(head.data(), 6);
        return head == "SIGNED";
    }
    bool Validate(int, const std::wstring& path) override { return Validate(path); }
};

const std::string kBody = "cached bytes";

// The files of the folder other than metadata (which may outlive a deleted body).
std::vector<std::string> Bodies(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".skvs") names.push_back(entry.path().filename().string());
    }
    return names;
}
const std::string kBodyMd5 = "1c710217a3d3feaa96db226b11c6e93e";

class DownloadExCommandTest : public WebCacheTest {
protected:
    void SetUp() override {
        WebCacheTest::SetUp();
        InstallFileValidator(std::make_shared<PrefixValidator>());
        ASSERT_TRUE(engine_.Initialize(sender_, false, logger_, nullptr, nullptr));
        engine_.SetVariable(L"BASE", server_->Url(""));
        engine_.SetVariable(L"DEST", CacheFolderText());
    }
    void TearDown() override {
        InstallFileValidator(nullptr);
        WebCacheTest::TearDown();
    }
    void Serve(const std::string& path, const std::string& body, std::vector<std::string> faults = {}) {
        CachedResourceRoute route;
        route.versions = {{body, "\"x1\"", ""}};
        route.faults = std::move(faults);
        server_->SetRoute(path, route);
    }
    int Run(const std::string& attributes) {
        const std::string script = Script("<DOWNLOADEX " + attributes + "/>");
        return engine_.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                         exitCode_);
    }

    std::shared_ptr<RecordingEventSender> sender_ = std::make_shared<RecordingEventSender>();
    CUpdater engine_;
    std::int32_t exitCode_ = 0;
};

struct ExCase {
    const char* name;
    std::string served;  // the name the server serves under /ex/<case name>/; empty: the path ends with '/'
    std::string body;
    std::vector<std::string> faults;
    std::string attributes;
    int result;
    std::string kept;    // the body file kept in the cache folder; empty: none
    std::wstring logged;
};

std::ostream& operator<<(std::ostream& out, const ExCase& c) { return out << c.name; }

const ExCase kCases[] = {
    {"Fresh", "data.bin", kBody, {}, "", kUpdateSucceeded, "data.bin",
     L"DownloadExCommand: succeeded to dest_dir: "},
    {"ChosenName", "data.bin", kBody, {}, "DestFile=\"chosen.dat\"", kUpdateSucceeded, "chosen.dat", L""},
    {"MatchingMd5", "data.bin", kBody, {}, "MD5=\"" + kBodyMd5 + "\"", kUpdateSucceeded, "data.bin",
     L"DownloadExCommand: Verified MD5: "},
    {"OtherMd5", "data.bin", kBody, {}, "MD5=\"00000000000000000000000000000000\"", kUpdateScriptFailed, "",
     L"Runtime error: MD5 of '"},
    {"UnsignedExecutable", "SETUP.EXE", kBody, {}, "", kUpdateScriptFailed, "",
     L"Runtime error: Failed to validate Corvane signature on '"},
    {"UnsignedUnderAnExecutableName", "data.bin", kBody, {}, "DestFile=\"tool.exe\"", kUpdateScriptFailed, "",
     L"Failed to validate Corvane signature on '"},
    {"SignedCabinet", "data.cab", "SIGNED" + kBody, {}, "", kUpdateSucceeded, "data.cab",
     L"DownloadExCommand: Verified Signature: "},
    {"BackupOfAnExecutable", "setup.exe.bak", kBody, {}, "", kUpdateSucceeded, "setup.exe.bak", L""},
    {"NoName", "", kBody, {}, "", kUpdateScriptFailed, "", L"Runtime error: Invalid cache object name ''"},
    {"NotFound", "missing.bin", "", {}, "", kUpdateScriptFailed, "",
     L"Runtime error: WinHttp: Unexpected status code (404)"},
    {"ConnectionError", "data.bin", kBody, {"reset_after:4"}, "", kUpdateScriptFailed, "",
     L"System error: (12030) Unexpected error encountered by http_robo_fetch()"},
    {"ResumedWithinTheRun", "data.bin", kBody, {"close_after:5"}, "", kUpdateSucceeded, "data.bin", L""},
};

class DownloadExCases : public DownloadExCommandTest, public ::testing::WithParamInterface<ExCase> {};

TEST_P(DownloadExCases, CachesChecksAndReports) {
    const ExCase& c = GetParam();
    const std::string path = std::string("/ex/") + c.name + "/" + c.served;
    if (c.served != "missing.bin") Serve(path, c.body, c.faults);

    EXPECT_EQ(Run("Location=\"[BASE]" + path + "\" DestDir=\"[DEST]\" " + c.attributes), c.result) << LogText();

    if (c.kept.empty()) {
        EXPECT_EQ(Bodies(cacheFolder_), std::vector<std::string>{});
    } else {
        EXPECT_EQ(ReadWholeFile(cacheFolder_ / c.kept), c.body);
        EXPECT_TRUE(fs::exists(cacheFolder_ / (c.kept + ".skvs")));
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged)) << LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadExCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExCase>& info) { return info.param.name; });

TEST_F(DownloadExCommandTest, ASecondRunAgainstAnUnchangedServerIsNotModified) {
    Serve("/ex/twice/data.bin", kBody);
    ASSERT_EQ(Run("Location=\"[BASE]/ex/twice/data.bin\" DestDir=\"[DEST]\""), kUpdateSucceeded) << LogText();

    EXPECT_EQ(Run("Location=\"[BASE]/ex/twice/data.bin\" DestDir=\"[DEST]\""), kUpdateSucceeded) << LogText();

    const auto requests = server_->Requests("/ex/twice/data.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ifNoneMatch, "\"x1\"");
    EXPECT_TRUE(Logged(L"cached copy of the resource is complete and up to date, skip"));
    EXPECT_EQ(ReadWholeFile(cacheFolder_ / "data.bin"), kBody);
}

TEST_F(DownloadExCommandTest, AfterARunThatGaveUpTheNextRunCompletes) {
    Serve("/ex/gave-up/data.bin", kBody, {"close_after:3", "close_after:2", "close_after:2"});
    EXPECT_EQ(Run("Location=\"[BASE]/ex/gave-up/data.bin\" DestDir=\"[DEST]\""), kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"System error: (1) http_robo_fetch() tried 3 times to complete HTTP transaction")) << LogText();
    EXPECT_EQ(Bodies(cacheFolder_), std::vector<std::string>{});

    EXPECT_EQ(Run("Location=\"[BASE]/ex/gave-up/data.bin\" DestDir=\"[DEST]\""), kUpdateSucceeded) << LogText();

    EXPECT_EQ(ReadWholeFile(cacheFolder_ / "data.bin"), kBody);
    EXPECT_EQ(server_->Requests("/ex/gave-up/data.bin").size(), 4u);
}

// A resumed download answered from another offset than the one asked for: the command fails with the range result,
// its error line names the mismatch, and the line before it names both ranges, so that the log says which side was
// wrong.
TEST_F(DownloadExCommandTest, ARangeAnsweredFromAnotherOffsetIsNamedBeforeItsError) {
    Serve("/ex/other-offset/data.bin", kBody, {"close_after:5", "bad_start"});

    EXPECT_EQ(Run("Location=\"[BASE]/ex/other-offset/data.bin\" DestDir=\"[DEST]\""), kUpdateScriptFailed);

    const std::wstring log = LogText();
    const std::size_t named = log.find(L"1 Partial reply with the range 'bytes 4-11/12' where 'bytes=5-' was asked for\n");
    // The 10 is the fetch's own result, and its text says so (no errno's text: 10 is no "No child processes").
    const std::size_t failed = log.find(
        L"1 System error: (10) Unexpected error encountered by http_robo_fetch(): The size of the cached copy is not "
        L"where the server's partial reply starts\n");
    ASSERT_NE(named, std::wstring::npos) << log;
    ASSERT_NE(failed, std::wstring::npos) << log;
    EXPECT_LT(named, failed) << log;
    EXPECT_EQ(log.find(L"Partial reply with the range", failed), std::wstring::npos) << log;
    EXPECT_EQ(Bodies(cacheFolder_), std::vector<std::string>{});
    const auto requests = server_->Requests("/ex/other-offset/data.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=5-");
}

TEST_F(DownloadExCommandTest, AMissingLocationIsALogicError) {
    EXPECT_EQ(Run("DestDir=\"[DEST]\""), kUpdateScriptFailed);
    EXPECT_TRUE(logger_->Contains(L"Logic error: Required parameter 'Location' is missing")) << LogText();
}

// A cache folder reached through a link planted on the way (leading outside the machine root) is refused before
// anything is fetched, and the link it would reach there stays.
TEST_F(DownloadExCommandTest, PlantedLinkOnTheWayToTheCacheFolderRemovesNothingOutside) {
    const platform::testing::OutsideVictim victim;
    fs::create_directories(root_->Path() / "var/lib");
    const fs::path planted = root_->Path() / "var/lib/planted";
    fs::create_directory_symlink(victim.Folder(), planted);
    engine_.SetVariable(L"DEST", platform::Utf8ToWide((planted / victim.kLinkName).string()));
    Serve("/ex/planted/data.bin", kBody);

    EXPECT_EQ(Run("Location=\"[BASE]/ex/planted/data.bin\" DestDir=\"[DEST]\""), kUpdateScriptFailed) << LogText();

    EXPECT_TRUE(Logged(L"Unable to create/open object directory")) << LogText();
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    EXPECT_TRUE(server_->Requests("/ex/planted/data.bin").empty());
}

// A cache folder that is relative or holds an unknown folder token's "!UNKNOWN" would be made beside the running
// program: the command fails with one error line instead.
TEST_F(DownloadExCommandTest, UnknownOrRelativeCacheFolderFailsBeforeAnythingIsMade) {
    const fs::path current = root_->Path() / "program";
    fs::create_directories(current);
    const platform::testing::ScopedCurrentFolder inProgramFolder(current);
    Serve("/ex/unknown/data.bin", kBody);
    for (const char* destination : {"[DIR:CSIDL_NO_SUCH_FOLDER]/cache", "relative/cache"}) {
        logger_->lines.clear();
        EXPECT_EQ(Run("Location=\"[BASE]/ex/unknown/data.bin\" DestDir=\"" + std::string(destination) + "\""),
                  kUpdateScriptFailed)
            << destination;
        const LoggedLine* refusal = FindStartingWith(*logger_, L"Refusing the DestDir path");
        ASSERT_NE(refusal, nullptr) << destination << " " << LogText();
        EXPECT_EQ(refusal->level, 1);
        EXPECT_TRUE(fs::is_empty(current)) << destination;
    }
    EXPECT_TRUE(server_->Requests("/ex/unknown/data.bin").empty());
}

TEST_F(DownloadExCommandTest, ExecutablesAndCabinetsByTheirEnding) {
    EXPECT_TRUE(CDownloadExCommand::NeedsSignatureCheck(L"SETUP.EXE"));
    EXPECT_TRUE(CDownloadExCommand::NeedsSignatureCheck(L"a.Cab"));
    EXPECT_FALSE(CDownloadExCommand::NeedsSignatureCheck(L"setup.exe.bak"));
    EXPECT_FALSE(CDownloadExCommand::NeedsSignatureCheck(L"tool.exe2"));
}

// User information in a location is a secret: the cache's URL reading refuses such a location, as the https-only
// rule refuses an http one, and neither refusal shows it; the lines still name the scheme, host, port and path.
TEST_F(DownloadExCommandTest, UserInformationInTheLocationReachesNoLogLine) {
    Serve("/ex/credentials/data.bin", kBody);
    const std::wstring authority = server_->Url("").substr(std::wstring(L"https://").size());
    for (const wchar_t* scheme : {L"https://", L"http://"}) {
        logger_->lines.clear();
        engine_.SetVariable(L"LOCATION", scheme + (L"user:s3cr3t@" + authority) + L"/ex/credentials/data.bin");

        EXPECT_EQ(Run("Location=\"[LOCATION]\" DestDir=\"[DEST]\""), kUpdateScriptFailed) << LogText();

        EXPECT_EQ(MessagesHolding(*logger_, L"s3cr3t"), std::vector<std::wstring>{});
        EXPECT_EQ(MessagesHolding(*logger_, L"user:"), std::vector<std::wstring>{});
        EXPECT_FALSE(MessagesHolding(*logger_, L"://[REDACTED]@" + authority + L"/ex/credentials/").empty())
            << LogText();
    }
}

// Cache files that refuse the command as they refuse any user but root. The error line gives the system's code and
// text of the refusal (5), not the errno's (13).
enum class Refusal {
    ReadOnlyFolder,      // the metadata cannot be saved
    UnreadableMetadata,  // the metadata cannot be read
    ReadOnlyPartBody,    // the part of the body a resumed fetch appends to cannot be written
};

struct RefusedCase {
    const char* name;
    Refusal refusal;
    std::wstring error;  // what follows the code; the body's path is "<BODY>"
};

void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class DownloadExRefusedCache : public DownloadExCommandTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DownloadExRefusedCache, TheErrorLineGivesTheSystemCode) {
    const RefusedCase& row = GetParam();
    const std::string path = std::string("/ex/refused/") + row.name + "/data.bin";
    const std::string location = "Location=\"[BASE]" + path + "\" DestDir=\"[DEST]\"";
    Serve(path, kBody);
    fs::create_directories(cacheFolder_);
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    switch (row.refusal) {
    case Refusal::ReadOnlyFolder:
        fs::permissions(cacheFolder_,
                        readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        break;
    case Refusal::UnreadableMetadata:
        std::ofstream(cacheFolder_ / "data.bin.skvs") << "records";
        fs::permissions(cacheFolder_ / "data.bin.skvs", fs::perms::owner_write);
        break;
    case Refusal::ReadOnlyPartBody:
        // A complete copy cut short: the next run asks for the rest and appends it.
        ASSERT_EQ(Run(location), kUpdateSucceeded) << LogText();
        fs::resize_file(cacheFolder_ / "data.bin", 5);
        fs::permissions(cacheFolder_ / "data.bin", readable);
        logger_->lines.clear();
        break;
    }
    {
        const platform::testing::ThreadWithoutAccessOverride asAnyUser;
        if (!asAnyUser.Dropped()) GTEST_SKIP() << "this thread holds no access override to leave";
        EXPECT_EQ(Run(location), kUpdateScriptFailed);
    }

    std::wstring error = row.error;
    if (const std::size_t body = error.find(L"<BODY>"); body != std::wstring::npos) {
        error.replace(body, 6, CacheFolderText() + L"/data.bin");
    }
    EXPECT_TRUE(logger_->Contains(L"System error: (5) " + error)) << LogText();
    EXPECT_EQ(Bodies(cacheFolder_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Files, DownloadExRefusedCache,
    ::testing::Values(
        RefusedCase{"ReadOnlyFolder", Refusal::ReadOnlyFolder,
                    L"Failed to write encrypted data to stream: Access was denied."},
        RefusedCase{"UnreadableMetadata", Refusal::UnreadableMetadata,
                    L"Unable to open the cache metadata: Access was denied."},
        RefusedCase{"ReadOnlyPartBody", Refusal::ReadOnlyPartBody,
                    L"Failed to open file '<BODY>' for writing: Access was denied."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace download_ex_command_test
}  // namespace XMLUpdater::v3::testing

/*
 * Runs DOWNLOAD commands as one-line scripts on a CUpdater against an HTTPS test server, then
 * compares the result code, the stored file, the log and the server's request count with what is
 * expected. Two tables drive most of it: one varies the attributes and the served file, the other
 * the way to the destination folder. Signature verdicts and retry pauses come from hooks that
 * outlive a single fixture, so SetUp installs them and TearDown has to take them out again.
 */
#include "XmlUpdater/Commands/DownloadCommand.h"

#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/ScopedCurrentFolder.h"
#include "platform/text/TextEncoding.h"

#include <fstream>
#include <functional>
#include <unistd.h>
#include <iterator>

namespace XMLUpdater::v3::testing {
namespace download_command_test {
namespace {

namespace fs = std::filesystem;

// The host's validator: a file is trusted when its content begins with "SIGNED".
class PrefixValidator : public IFileValidator {
public:
    bool Validate(const std::wstring& path) override {
        std::ifstream in(fs::path(platform::WideToUtf8(path)), std::ios::binary);
        // Filled with NULs first, so a missing or shorter file cannot compare equal to the six
        // letters.
        std::string head(6, '\0');
        in.read(head.data(), 6);
        return head == "SIGNED";
    }
    bool Validate(int, const std::wstring& path) override { return Validate(path); }
};

std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

HttpsTestRoute Route(int status, std::string body) {
    HttpsTestRoute route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

// The base fixture supplies root_, server_ and logger_; this class adds an engine that logs to
// logger_, and variables through which scripts reach the server as [BASE] and the destination as
// [DEST].
class DownloadCommandTest : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        InstallFileValidator(std::make_shared<PrefixValidator>());
        // The hook notes the seconds and returns at once, so a case with Wait="10" costs no real
        // time.
        CDownloadCommand::SetPauseForTesting([this](std::uint32_t seconds) { pauses_.push_back(seconds); });
        ASSERT_TRUE(engine_.Initialize(sender_, false, logger_, nullptr, nullptr));
        // Only named here, not created: the command has to make it, and a failed download may
        // leave it missing.
        folder_ = root_->Path() / "downloads";
        engine_.SetVariable(L"BASE", server_->Url(""));
        engine_.SetVariable(L"DEST", platform::Utf8ToWide(folder_.string()));
    }
    void TearDown() override {
        // The hook holds this fixture's address, so leaving it installed would let a later
        // download write to a destroyed object.
        CDownloadCommand::SetPauseForTesting(nullptr);
        InstallFileValidator(nullptr);
        DownloadTest::TearDown();
    }
    // Returns the engine's result code; the script's exit code goes to exitCode_. The attributes
    // are pasted in as written, so callers bring their own quotes.
    int Run(const std::string& attributes) {
        const std::string script = Script("<DOWNLOAD " + attributes + "/>");
        return engine_.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                         exitCode_);
    }
    int Rounds() const {
        int rounds = 0;
        for (const LoggedLine& line : logger_->lines) {
            // rfind with position 0 matches only at the start of the message, so a line that
            // merely quotes the text is not counted.
            rounds += line.message.rfind(L"DownloadCommand: download try round = ", 0) == 0 ? 1 : 0;
        }
        return rounds;
    }

    std::shared_ptr<RecordingEventSender> sender_ = std::make_shared<RecordingEventSender>();
    CUpdater engine_;
    std::int32_t exitCode_ = 0;
    fs::path folder_;
    std::vector<std::uint32_t> pauses_;
};

// The MD5 cases in kCases spell out the digest of these bytes, so both have to change together.
const std::string kBody = "downloaded bytes";

struct DownloadCase {
    const char* name;
    std::string served;      // the file name the server serves (under /dl/<case name>/)
    std::string body;
    std::string attributes;  // besides Location and DestDir
    int result;
    std::string storedAs;    // the file expected afterwards; empty: none
    int rounds;
    // One entry in seconds for each pause between rounds; empty also when rounds follow each other
    // without a pause.
    std::vector<std::uint32_t> pauses;
    std::wstring logged;     // a message fragment expected in the log
};

// GoogleTest prints a parameter through this operator in failure messages; without it the struct
// would show as raw bytes.
std::ostream& operator<<(std::ostream& out, const DownloadCase& c) { return out << c.name; }

// Retry counts the tries after the first: "3" with Wait="10" gives 4 rounds and the pauses 10, 10,
// 10. Values above the bounds do not stop the command: Retry="33" leaves a single round, and
// Wait="601" with Retry="2" still gives 3 rounds but no pause. A Retry that is not a number ends
// it before the first round.
const DownloadCase kCases[] = {
    {"UrlName", "plain.bin", kBody, "", kUpdateSucceeded, "plain.bin", 1, {},
     L"DownloadCommand: download succeeded to "},
    {"DestFile", "plain.bin", kBody, "DestFile=\"chosen.dat\"", kUpdateSucceeded, "chosen.dat", 1, {}, L""},
    {"Md5UpperCase", "plain.bin", kBody, "MD5=\"D3699786AF499E8700A57AF2A6A54075\"", kUpdateSucceeded, "plain.bin", 1,
     {}, L""},
    {"Md5Mismatch", "plain.bin", kBody, "MD5=\"00000000000000000000000000000000\"", kUpdateScriptFailed, "", 1, {},
     L"Unable to verify MD5, fileMD5: d3699786af499e8700a57af2a6a54075 not equal to defined"},
    {"Md5MismatchKept", "plain.bin", kBody, "MD5=\"ffff\" DeleteFileOnError=\"FALSE\"", kUpdateScriptFailed,
     "plain.bin", 1, {}, L"Unable to verify MD5, deleting file: "},
    {"NotABooleanStillDeletes", "plain.bin", kBody, "MD5=\"ffff\" DeleteFileOnError=\"maybe\"",
     kUpdateScriptFailed, "", 1, {}, L"Failed to parse DeleteFileOnError as a boolean - default to true"},
    {"UnsignedExeUpperCase", "tool.EXE", kBody, "", kUpdateScriptFailed, "", 1, {},
     L"Unable to verify signature, deleting file: "},
    {"SignedCabinet", "data.cab", "SIGNED" + kBody, "", kUpdateSucceeded, "data.cab", 1, {},
     L"Verified Signature of "},
    {"ExtensionBeginningWithExe", "tool.exe2", kBody, "", kUpdateScriptFailed, "", 1, {}, L"Verifying Signature of "},
    {"ExeNotTheExtension", "setup.exe.txt", kBody, "", kUpdateSucceeded, "setup.exe.txt", 1, {}, L""},
    {"RetriedWithPauses", "", "", "Retry=\"3\" Wait=\"10\"", kUpdateScriptFailed, "", 4, {10, 10, 10},
     L"DownloadCommand: download try round = 4"},
    {"RetryAboveTheBound", "", "", "Retry=\"33\" Wait=\"10\"", kUpdateScriptFailed, "", 1, {}, L"Unable to download "},
    {"WaitAboveTheBound", "", "", "Retry=\"2\" Wait=\"601\"", kUpdateScriptFailed, "", 3, {}, L""},
    {"RetryNotANumber", "plain.bin", kBody, "Retry=\"x\"", kUpdateScriptFailed, "", 0, {},
     L"Unable to read Retry and/or Wait attribute of DOWNLOAD command"},
};

class DownloadCommandCases : public DownloadCommandTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadCommandCases, RunsAsItsAttributesSay) {
    const DownloadCase& c = GetParam();
    const std::string path = std::string("/dl/") + c.name + "/" + (c.served.empty() ? "missing.bin" : c.served);
    if (!c.served.empty()) server_->SetRoute(path, Route(200, c.body));

    EXPECT_EQ(Run("Location=\"[BASE]" + path + "\" DestDir=\"[DEST]\" " + c.attributes), c.result) << LogText();

    // With no file expected, the folder may be missing or empty; a leftover partial file would
    // fail here.
    if (c.storedAs.empty()) {
        EXPECT_TRUE(!fs::exists(folder_) || fs::is_empty(folder_));
    } else {
        EXPECT_EQ(Content(folder_ / c.storedAs), c.body);
    }
    EXPECT_EQ(Rounds(), c.rounds);
    EXPECT_EQ(pauses_, c.pauses);
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged)) << LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadCommandCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

TEST_F(DownloadCommandTest, MissingAttributesFailWithTheirMessage) {
    EXPECT_EQ(Run("Location=\"[BASE]/x\""), kUpdateScriptFailed);
    EXPECT_TRUE(logger_->Contains(L"Unable to read Location and/or DestDir attribute of DOWNLOAD command"));
}

TEST_F(DownloadCommandTest, ALinkAtTheDestinationIsReplacedByAFolder) {
    const fs::path elsewhere = root_->Path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The destination itself is the link here; a link earlier on the way is refused instead, as
    // kRefusedWays covers.
    fs::create_directory_symlink(elsewhere, folder_);
    server_->SetRoute("/dl/linked/plain.bin", Route(200, kBody));

    EXPECT_EQ(Run("Location=\"[BASE]/dl/linked/plain.bin\" DestDir=\"[DEST]\""), kUpdateSucceeded);

    // is_symlink looks at the entry itself and not at its target, and the target still being empty
    // shows that nothing was written through the link.
    EXPECT_FALSE(fs::is_symlink(folder_));
    EXPECT_EQ(Content(folder_ / "plain.bin"), kBody);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A destination reached through a link planted on the way (leading outside the machine root) or through a folder
// another user may change is refused before anything is fetched: nothing is made, written or removed there.
struct RefusedWayCase {
    const char* name;
    const char* below;  // the destination below the folder the case prepares
    // Runs before the download; outside is the victim's folder, which the last two cases leave
    // alone.
    std::function<void(const fs::path& prepared, const fs::path& outside)> prepare;
};

std::ostream& operator<<(std::ostream& out, const RefusedWayCase& c) { return out << c.name; }

const RefusedWayCase kRefusedWays[] = {
    {"LinkOnTheWay", "planted/sub",
     [](const fs::path& prepared, const fs::path& outside) {
         fs::create_directories(prepared);
         fs::create_directory_symlink(outside, prepared / "planted");
     }},
    {"LinkOnTheWayToALink", "planted/victim",
     [](const fs::path& prepared, const fs::path& outside) {
         fs::create_directories(prepared);
         fs::create_directory_symlink(outside, prepared / "planted");
     }},
    {"FolderOfAnotherUser", "user/sub",
     [](const fs::path& prepared, const fs::path&) {
         fs::create_directories(prepared / "user");
         // Giving a folder to another user needs root privileges; without them this assertion
         // fails and the case ends before the download.
         ASSERT_EQ(::chown((prepared / "user").c_str(), 4242, 4242), 0);
     }},
    {"FolderOthersMayWrite", "open",
     [](const fs::path& prepared, const fs::path&) {
         fs::create_directories(prepared / "open");
         fs::permissions(prepared / "open", fs::perms::all);
     }},
};

class DownloadRefusedWay : public DownloadCommandTest, public ::testing::WithParamInterface<RefusedWayCase> {};

TEST_P(DownloadRefusedWay, FetchesNothingAndTouchesNothingThere) {
    const platform::testing::OutsideVictim victim;
    const fs::path prepared = root_->Path() / "var/lib/prepared";
    GetParam().prepare(prepared, victim.Folder());
    // A failed ASSERT inside prepare only returns from the lambda, so the test has to stop itself
    // here.
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path destination = prepared / GetParam().below;
    engine_.SetVariable(L"DEST", platform::Utf8ToWide(destination.string()));
    // The route would serve the file, so a request count of 0 at the end shows that the refusal
    // came first, not that a fetch failed.
    server_->SetRoute("/dl/refused/plain.bin", Route(200, kBody));

    EXPECT_EQ(Run("Location=\"[BASE]/dl/refused/plain.bin\" DestDir=\"[DEST]\""), kUpdateScriptFailed) << LogText();

    EXPECT_TRUE(Logged(L"Unable to create destination directory (")) << LogText();
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    // The iterator does not follow directory links by default, so what lies behind "planted" is
    // covered by the victim check above.
    for (const auto& entry : fs::recursive_directory_iterator(prepared)) {
        EXPECT_NE(entry.path().filename(), "plain.bin") << entry.path();
    }
    EXPECT_EQ(server_->RequestCount("/dl/refused/plain.bin"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, DownloadRefusedWay, ::testing::ValuesIn(kRefusedWays),
                         [](const ::testing::TestParamInfo<RefusedWayCase>& info) { return info.param.name; });

// A destination that is relative, or holds what a substitution answers when it has no value (here an unknown
// folder token), would land beside the running program: the command fails with one error line instead.
TEST_F(DownloadCommandTest, UnknownOrRelativeDestinationFailsBeforeAnythingIsMade) {
    const fs::path current = root_->Path() / "program";
    fs::create_directories(current);
    // The current folder becomes an empty one, so anything made from a relative path would show up
    // in it.
    const platform::testing::ScopedCurrentFolder inProgramFolder(current);
    server_->SetRoute("/dl/unknown/plain.bin", Route(200, kBody));
    for (const char* destination : {"[DIR:CSIDL_NO_SUCH_FOLDER]/downloads", "relative/downloads", "[NOPE:x]"}) {
        // Without this, the refusal line of the previous destination would satisfy the search
        // below.
        logger_->lines.clear();
        EXPECT_EQ(Run("Location=\"[BASE]/dl/unknown/plain.bin\" DestDir=\"" + std::string(destination) + "\""),
                  kUpdateScriptFailed)
            << destination;
        const LoggedLine* refusal = FindStartingWith(*logger_, L"Refusing the DestDir path");
        ASSERT_NE(refusal, nullptr) << destination << " " << LogText();
        EXPECT_EQ(refusal->level, 1);
        EXPECT_TRUE(fs::is_empty(current)) << destination;
    }
    EXPECT_EQ(server_->RequestCount("/dl/unknown/plain.bin"), 0);
}

// The comparison ignores case and anything after the fourth character: ".Exe" and ".cabinet"
// count, ".ex" is one character short, and the extension of "setup.exe.txt" is ".txt".
TEST_F(DownloadCommandTest, TheSignatureCheckNeedsTheExtensionsFirstFourCharacters) {
    EXPECT_TRUE(CDownloadCommand::NeedsSignatureCheck(L"/a/b/SETUP.Exe"));
    EXPECT_TRUE(CDownloadCommand::NeedsSignatureCheck(L"/a/b/x.cabinet"));
    EXPECT_FALSE(CDownloadCommand::NeedsSignatureCheck(L"/a/b/x.ex"));
    EXPECT_FALSE(CDownloadCommand::NeedsSignatureCheck(L"/a/b/setup.exe.txt"));
}

// User information in a location is a secret: whether the download is refused, fails or succeeds, no line shows
// it, and the lines still name the scheme, host, port and path.
TEST_F(DownloadCommandTest, UserInformationInTheLocationReachesNoLogLine) {
    server_->SetRoute("/dl/credentials/plain.bin", Route(200, kBody));
    const std::wstring authority = server_->Url("").substr(std::wstring(L"https://").size());
    // One location for each outcome: fetched, not found on the server, and plain http aimed at the
    // HTTPS server's port.
    const struct {
        std::wstring location;
        int result;
    } cases[] = {
        {L"https://user:s3cr3t@" + authority + L"/dl/credentials/plain.bin", kUpdateSucceeded},
        {L"https://user:s3cr3t@" + authority + L"/dl/credentials/missing.bin", kUpdateScriptFailed},
        {L"http://user:s3cr3t@" + authority + L"/dl/credentials/plain.bin", kUpdateScriptFailed},
    };
    for (const auto& c : cases) {
        logger_->lines.clear();
        engine_.SetVariable(L"LOCATION", c.location);

        EXPECT_EQ(Run("Location=\"[LOCATION]\" DestDir=\"[DEST]\""), c.result) << LogText();

        EXPECT_EQ(MessagesHolding(*logger_, L"s3cr3t"), std::vector<std::wstring>{});
        EXPECT_EQ(MessagesHolding(*logger_, L"user:"), std::vector<std::wstring>{});
        // The two checks above would also pass on an empty log; this one requires a line that
        // shows the masked location with its host, port and path.
        EXPECT_FALSE(MessagesHolding(*logger_, L"://[REDACTED]@" + authority + L"/dl/credentials/").empty())
            << LogText();
    }
}

}  // namespace
}  // namespace download_command_test
}  // namespace XMLUpdater::v3::testing

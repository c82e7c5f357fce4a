/*
 * Runs StoreOnDisk against the loopback HTTPS server with a real folder, and checks the stored
 * file, its MD5 text, the backup, the progress calls and the log. The fixture's Store fills in the
 * usual arguments; tests that need another server or folder call StoreOnDisk directly. The end
 * codes recorded by the progress sink show how each attempt finished. Each test works in a folder
 * under its own machine root, so the folder starts empty and its listing can be compared as a
 * whole.
 */
#include "XmlUpdater/Download/HttpsDownloadFile.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"

#include "platform/text/TextEncoding.h"

#include <fstream>
#include <iterator>

namespace XMLUpdater::v3::testing {
namespace store_on_disk_test {
namespace {

namespace fs = std::filesystem;
using NHttp::NDownloadFile::StoreOnDisk;

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// so a test for an empty file has to check its existence separately.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so they are sorted to make the
    // comparison stable.
    std::sort(names.begin(), names.end());
    return names;
}

HttpsTestRoute Route(int status, std::string body, std::string mode = "normal") {
    HttpsTestRoute route;
    route.status = status;
    route.body = std::move(body);
    route.mode = std::move(mode);
    return route;
}

class StoreOnDiskTest : public DownloadTest {
protected:
    void SetUp() override {
        // Has to run first: it creates the machine root that the next line uses.
        DownloadTest::SetUp();
        folder_ = root_->Path() / "downloads";
        fs::create_directories(folder_);
    }

    bool Store(const std::string& path, const std::optional<std::wstring>& fileName = std::nullopt,
               const std::wstring& downloadId = L"id-1") {
        // Outputs, progress sink and stop flag are fixture members, so a test can change them
        // before the call and inspect them after it.
        return StoreOnDisk(server_->Url(path), platform::Utf8ToWide(folder_.string()), fileName, outputPath_,
                           outputMd5_, settings_, downloadId, L"extra", &progress_, stop_, HttpTimeouts{});
    }
    // One entry for each attempt that reported an end, in order, so the length of the list also
    // shows how often the work was tried.
    std::vector<int> EndCodes() const {
        std::vector<int> codes;
        for (const auto& call : progress_.Of("end")) codes.push_back(call.code);
        return codes;
    }

    fs::path folder_;
    // Starts with a marker, so that an empty value after a failure proves that the call cleared
    // it.
    std::wstring outputPath_ = L"stale";
    std::wstring outputMd5_ = L"stale";
    ProxySettings settings_;
    RecordingProgress progress_;
    std::atomic<bool> stop_{false};
};

TEST_F(StoreOnDiskTest, StoresTheBodyUnderTheNameFromTheUrlWithItsDigest) {
    server_->SetRoute("/a/b/setup.exe", Route(200, "hello"));

    ASSERT_TRUE(Store("/a/b/setup.exe")) << LogText();

    EXPECT_EQ(ReadFile(folder_ / "setup.exe"), "hello");
    EXPECT_EQ(outputPath_, platform::Utf8ToWide((folder_ / "setup.exe").string()));
    EXPECT_EQ(outputMd5_, L"5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"setup.exe"});  // no temporary file is left
    // Five bytes fit in one chunk, which gives exactly one start, one progress and one end call.
    ASSERT_EQ(progress_.calls.size(), 3u);
    EXPECT_EQ(progress_.calls[0].kind, "start");
    EXPECT_EQ(progress_.calls[0].extra, L"extra");
    EXPECT_EQ(progress_.calls[1].kind, "progress");
    EXPECT_EQ(progress_.calls[1].total, 5u);
    EXPECT_EQ(progress_.calls[1].soFar, 5u);
    EXPECT_EQ(EndCodes(), std::vector<int>{NHttp::NDownloadFile::kStoreComplete});
}

TEST_F(StoreOnDiskTest, UsesTheGivenFileNameAndReportsProgressPerChunk) {
    std::string body;
    // The lines differ from each other, so a chunk written twice or in the wrong place shows up;
    // 600 KiB is enough to need several chunks.
    for (int i = 0; body.size() < 600 * 1024; ++i) body += std::to_string(i * 7919) + "\n";
    server_->SetRoute("/big.bin", Route(200, body));

    ASSERT_TRUE(Store("/big.bin", std::wstring(L"renamed.dat"))) << LogText();

    EXPECT_EQ(ReadFile(folder_ / "renamed.dat"), body);
    const auto reports = progress_.Of("progress");
    ASSERT_GT(reports.size(), 1u);
    std::uint64_t sum = 0;
    for (const auto& report : reports) {
        sum += report.chunk;
        EXPECT_EQ(report.total, body.size());
        // The running total already includes the chunk being reported, so the sum is updated
        // before the comparison.
        EXPECT_EQ(report.soFar, sum);
    }
    EXPECT_EQ(sum, body.size());
}

// Unlike From, which can't tell an empty body from a failure, storing one counts as success.
TEST_F(StoreOnDiskTest, AnEmptyBodyGivesAnEmptyFileWithTheDigestOfNoData) {
    server_->SetRoute("/empty.txt", Route(200, ""));
    ASSERT_TRUE(Store("/empty.txt")) << LogText();
    EXPECT_TRUE(fs::exists(folder_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(folder_ / "empty.txt"), 0u);
    EXPECT_EQ(outputMd5_, L"d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(StoreOnDiskTest, AnExistingFileBecomesTheBackupAndAnOlderBackupGoes) {
    server_->SetRoute("/tool.exe", Route(200, "new"));
    WriteFile(folder_ / "tool.exe", "old");
    WriteFile(folder_ / "tool.exe.bak", "older");

    ASSERT_TRUE(Store("/tool.exe")) << LogText();

    EXPECT_EQ(ReadFile(folder_ / "tool.exe"), "new");
    // Each file moves one place: "new" takes the name, "old" becomes the backup, and "older" is
    // gone.
    EXPECT_EQ(ReadFile(folder_ / "tool.exe.bak"), "old");
    EXPECT_TRUE(Logged(L"File already exists, try to rename it to ")) << LogText();
}

struct FailureCase {
    const char* name;
    HttpsTestRoute route;
    // Empty in the rows below, because both bodies break off while being read; the two start calls
    // are then the only progress trace of the two attempts.
    std::vector<int> endCodes;  // per attempt; a read that fails part-way reports no end
    const wchar_t* logged;
};

class StoreOnDiskFailures : public StoreOnDiskTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StoreOnDiskFailures, LeaveNothingUnderTheTargetName) {
    const FailureCase& test = GetParam();
    const std::string path = std::string("/fail/") + test.name + ".bin";
    server_->SetRoute(path, test.route);
    // Uses the last segment of the url, which is the name the download would take, so the first
    // attempt has to move this file aside.
    WriteFile(folder_ / (std::string(test.name) + ".bin"), "previous");

    EXPECT_FALSE(Store(path));

    EXPECT_EQ(EndCodes(), test.endCodes);
    EXPECT_TRUE(Logged(test.logged)) << LogText();
    EXPECT_TRUE(outputMd5_.empty());
    // The previous file is kept as the backup; no partial file is left under any name.
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{std::string(test.name) + ".bin.bak"});
    // The backup must survive the second attempt as well. If the first one left its partial file
    // under the target name, the retry would move that over the saved copy.
    EXPECT_EQ(ReadFile(folder_ / (std::string(test.name) + ".bin.bak")), "previous");
    EXPECT_EQ(progress_.Of("start").size(), 2u);
}

constexpr int kHttp = NHttp::NDownloadFile::kStoreHttpFailed;

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreOnDiskFailures,
    ::testing::Values(
        FailureCase{"short_body", Route(200, std::string(10000, 'x'), "truncate"), {}, L"Read data failed (12030)"},
        FailureCase{"dropped_mid_body", Route(200, std::string(256 * 1024, 'y'), "drop_mid_body"), {},
                    L"Read data failed (12030)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct HttpFailureCase {
    const char* name;
    HttpsTestRoute route;
    // Zero when the server answered with an unwanted status, since the transfer itself worked; the
    // status then appears only in the log.
    std::uint32_t error;
    const wchar_t* logged;
};

class StoreOnDiskHttpFailures : public StoreOnDiskTest, public ::testing::WithParamInterface<HttpFailureCase> {};

// These failures show before any body is stored, so in contrast to the broken bodies above each
// attempt reports an end with a code.
TEST_P(StoreOnDiskHttpFailures, EndWithCodeSevenAndCreateNoFile) {
    const HttpFailureCase& test = GetParam();
    const std::string path = std::string("/http/") + test.name + ".bin";
    server_->SetRoute(path, test.route);

    EXPECT_FALSE(Store(path));

    const auto ends = progress_.Of("end");
    ASSERT_EQ(ends.size(), 2u);  // both attempts
    for (const auto& end : ends) {
        EXPECT_EQ(end.code, kHttp);
        EXPECT_EQ(end.error, test.error);
    }
    EXPECT_TRUE(Logged(test.logged)) << LogText();
    EXPECT_TRUE(FolderNames(folder_).empty());
}

// A 304 is refused like a 404, as it brings no body to store. The chunked reply has status 200 but
// fails with 12150 for want of a content length.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreOnDiskHttpFailures,
    ::testing::Values(
        HttpFailureCase{"not_found", Route(404, "missing"), 0, L"HTTP status (404) error (0)"},
        HttpFailureCase{"not_modified", Route(304, ""), 0, L"HTTP status (304) error (0)"},
        HttpFailureCase{"chunked", Route(200, "data", "chunked"), 12150, L"HTTP query content length (12150)"},
        HttpFailureCase{"dropped_before_reply", Route(200, "data", "drop"), 12030,
                        L"HTTP receive response failed (12030)"}),
    [](const ::testing::TestParamInfo<HttpFailureCase>& info) { return std::string(info.param.name); });

TEST_F(StoreOnDiskTest, RefusesAServerItsAuthorityIsNotTrustedFor) {
    TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer untrusted(suiteFolder_ / "untrusted-store", stranger);
    untrusted.SetRoute("/file.bin", Route(200, "data"));

    // Called directly because Store builds its urls from the shared, trusted server.
    EXPECT_FALSE(StoreOnDisk(untrusted.Url("/file.bin"), platform::Utf8ToWide(folder_.string()), std::nullopt,
                             outputPath_, outputMd5_, settings_, L"id", L"", &progress_, stop_, HttpTimeouts{}));
    const auto ends = progress_.Of("end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].code, kHttp);
    EXPECT_EQ(ends[0].error, 12175u);
    EXPECT_EQ(untrusted.RequestCount("/file.bin"), 0);
    EXPECT_TRUE(FolderNames(folder_).empty());
}

TEST_F(StoreOnDiskTest, TheStopFlagEndsASlowBodyWithCodeEight) {
    HttpsTestRoute slow = Route(200, std::string(100 * 1024, 's'), "slow");
    slow.chunkDelayMs = 100;  // about 10 s for the whole body
    server_->SetRoute("/slow.bin", slow);
    // The sink raises the flag from inside the progress call, so the test needs no second thread
    // and no timing of its own.
    progress_.stopOnProgress = &stop_;  // raised once the first bytes are on disk

    EXPECT_FALSE(Store("/slow.bin"));

    // A single code, where other failures give two: once the flag is up, no further attempt
    // reports an end.
    EXPECT_EQ(EndCodes(), std::vector<int>{NHttp::NDownloadFile::kStoreStopped});
    EXPECT_TRUE(logger_->Contains(L"Received stopping signal while running command, exit"));
    // Some bytes had already been written, so an empty folder shows that the partial file was
    // removed.
    EXPECT_TRUE(FolderNames(folder_).empty());
}

struct NameCase {
    const char* name;
    const char* urlPath;
    // No value means that the name comes from the url. An empty string is a given name and is
    // refused; it does not fall back to the url.
    std::optional<std::wstring> fileName;
    const wchar_t* logged;
};

class StoreOnDiskNames : public StoreOnDiskTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(StoreOnDiskNames, NamesThatAreNotOneFileInTheFolderAreRefused) {
    const NameCase& test = GetParam();
    // The server would deliver the file, so the name is the only thing that can make the call
    // fail.
    server_->SetRoute(test.urlPath, Route(200, "data"));

    EXPECT_FALSE(Store(test.urlPath, test.fileName));

    // The name is refused on both attempts. The outer parentheses keep the preprocessor from
    // splitting the braced list at its comma.
    EXPECT_EQ(EndCodes(), (std::vector<int>{NHttp::NDownloadFile::kStoreNoFileName,
                                            NHttp::NDownloadFile::kStoreNoFileName}));
    EXPECT_TRUE(Logged(test.logged)) << LogText();
    EXPECT_TRUE(FolderNames(folder_).empty());
}

// Separators are refused in either style, even the backslash, which is an ordinary character in a
// POSIX file name; ".." is refused because it names a folder outside the target.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreOnDiskNames,
    ::testing::Values(NameCase{"url_ends_in_slash", "/dir/", std::nullopt, L"Unable to extract the filename from url"},
                      NameCase{"empty_given_name", "/n1.bin", std::wstring(), L"empty filename"},
                      NameCase{"dot_dot", "/n2.bin", std::wstring(L".."), L"Invalid file name (..)"},
                      NameCase{"slash", "/n3.bin", std::wstring(L"sub/x.bin"), L"Invalid file name (sub/x.bin)"},
                      NameCase{"backslash", "/n4.bin", std::wstring(L"..\\x.bin"), L"Invalid file name"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST_F(StoreOnDiskTest, AMissingDestinationFolderFailsBeforeAnyRequest) {
    server_->SetRoute("/nowhere.bin", Route(200, "data"));
    EXPECT_FALSE(StoreOnDisk(server_->Url("/nowhere.bin"), platform::Utf8ToWide((folder_ / "missing").string()),
                             std::nullopt, outputPath_, outputMd5_, settings_, L"id", L"", &progress_, stop_,
                             HttpTimeouts{}));
    EXPECT_TRUE(logger_->Contains(L"Destination directory does not exist"));
    // Cleared from its "stale" marker, so a caller can't take an old path for the result.
    EXPECT_TRUE(outputPath_.empty());
    EXPECT_EQ(server_->RequestCount("/nowhere.bin"), 0);
    // The folder is checked before progress begins, so there is not even a start call that would
    // need a matching end.
    EXPECT_TRUE(progress_.calls.empty());
}

TEST_F(StoreOnDiskTest, ProgressIsReportedOnlyWithADownloadId) {
    server_->SetRoute("/quiet.bin", Route(200, "data"));
    // The sink is still passed; the empty id alone turns reporting off, and the file is stored as
    // usual.
    ASSERT_TRUE(Store("/quiet.bin", std::nullopt, L""));
    EXPECT_TRUE(progress_.calls.empty());
    EXPECT_EQ(ReadFile(folder_ / "quiet.bin"), "data");
}

TEST_F(StoreOnDiskTest, AutomaticProxyDiscoveryIsReportedAsUnavailableAndTheDownloadGoesDirect) {
    server_->SetRoute("/auto.bin", Route(200, "data"));
    // Both automatic ways are switched on, and each must log its own failure without stopping the
    // download.
    settings_.autoDetect = true;
    settings_.useAutoConfigUrl = true;
    settings_.autoConfigUrl = L"http://wpad.invalid/proxy.pac";

    ASSERT_TRUE(Store("/auto.bin")) << LogText();

    const LoggedLine* detect = logger_->Find(L"# SetAutoProxy: Can't get proxy. Err: 12180");
    // Stops the test when the line is missing, because the next check dereferences the pointer.
    ASSERT_NE(detect, nullptr) << LogText();
    EXPECT_EQ(detect->level, 4);
    EXPECT_TRUE(logger_->Contains(L"# SetAutoProxyUrl: Can't get proxy. Err: 12167")) << LogText();
    EXPECT_EQ(ReadFile(folder_ / "auto.bin"), "data");
}

}  // namespace
}  // namespace store_on_disk_test
}  // namespace XMLUpdater::v3::testing

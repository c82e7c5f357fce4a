/*
 * Fetches files from a test server into the cache and checks what happens when a transfer is cut
 * short, changed or answered wrongly. A table drives most of it: each row sets up a route with
 * faults and versions, runs a fetch, then compares the logged requests, the recorded pauses and
 * the resulting file or error. The rule behind the rows is that the rest of a body is asked for by
 * Range only under a strong entity tag, sent along as If-Range; otherwise the body is fetched
 * whole. Two further tests cover the part left by a stalled body and an error thrown by the
 * handler.
 */
#include "XmlUpdater/Download/FetchResult.h"
#include "XmlUpdater/Download/HttpRoboFetch.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "XmlUpdater/WebCache/HttpFetchHandler.h"
#include "XmlUpdater/WebCache/WebCache.h"
#include "XmlUpdater/tests/Support/ScopedTransferBounds.h"
#include "XmlUpdater/tests/WebCache/WebCacheTestSupport.h"
#include "core_tech/error_category.h"

#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace XMLUpdater::v3::testing {
namespace resumable_fetch_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kBodySize = 300000;
constexpr std::size_t kDropAt = 100000;
// The quotes belong to the entity tag itself and are sent back with it.
const std::string kEtag = "\"e1\"";
const std::string kEtag2 = "\"e2\"";
// Shared by all versions in the table, so the date cannot tell two bodies apart.
const std::string kModified = "Mon, 07 Dec 2026 10:00:00 GMT";

// What one logged request should carry.
struct ExpectedRequest {
    // An empty text means that the header is expected to be absent. In the rows a Range comes with
    // an If-Range, so that a changed resource is answered whole and not with a piece of the new
    // body.
    std::string range;
    std::string ifRange;
    // Expected only after a complete earlier fetch, when there is a whole copy to revalidate.
    std::string ifNoneMatch;
};

// Rows fill the fields by position, so a new field belongs at the end with a default; put
// elsewhere it would shift the values of existing rows.
struct TransferCase {
    const char* name;
    // One entry for each request in order; requests after the last entry are answered without a
    // fault.
    std::vector<std::string> faults;
    // Counted from the first request to the route, priming included: {0, 1} with primeFirst gives
    // version 0 to the priming fetch and version 1 to the one under test. An empty list serves
    // version 0 throughout.
    std::vector<int> versionByRequest;     // versions: 0 = the body, 1 = another body, 2 = the body cut to half
    bool weakEtag = false;
    std::string acceptRanges = "bytes";
    bool primeFirst = false;               // one complete fetch before the one under test
    std::vector<ExpectedRequest> requests; // of the fetch under test
    std::vector<long> pauses;              // milliseconds, of the fetch under test
    int servedVersion = -1;                // success: the version the file must equal; -1: the fetch fails
    int errorCode = 0;                     // failure: the code of the thrown error
    const char* errorCategory = "";
    const char* errorText = "";
    bool dateOnly = false;                 // the versions carry Last-Modified but no entity tag
};

std::ostream& operator<<(std::ostream& out, const TransferCase& c) { return out << c.name; }

// The bodies are built once, on the first call, and handed out by reference. Version 2 is the
// first 150000 bytes of version 0. The index is not checked and must be 0, 1 or 2.
const std::string& Body(int version) {
    static const std::string kBodies[] = {PatternBody(kBodySize, 1), PatternBody(kBodySize, 2),
                                          PatternBody(kBodySize, 1).substr(0, kBodySize / 2)};
    return kBodies[version];
}

// Gives "bytes=100000-": offsets count from 0, so with 100000 bytes on disk the next one wanted is
// at offset 100000.
const std::string kRangeAfterDrop = "bytes=" + std::to_string(kDropAt) + "-";
const std::string kCloseEarly = "close_after:" + std::to_string(kDropAt);

// In ClosedEarlyThreeTimes 100000 bytes arrive, then 1000 more, so the third request starts at
// 101000; the pause grows from 5000 to 10000 ms and the third short body ends the fetch.
// RangeNotSatisfiable stops at 150010 and then offers 150000 bytes under the same tag, so If-Range
// holds but the offset lies past the end. In LyingContentLengthIsNeverComplete all 300000 bytes
// arrive and still count as short, so the next request starts at 300000 and gets 416.
const TransferCase kCases[] = {
    {"Fresh", {}, {}, false, "bytes", false, {{"", "", ""}}, {}, 0},
    {"CachedAndUnchanged", {}, {}, false, "bytes", true, {{"", "", kEtag}}, {}, 0},
    {"ChangedOnTheServerAfterAFetch", {}, {0, 1}, false, "bytes", true, {{"", "", kEtag}}, {}, 1},
    {"ClosedEarlyAndCleanlyThenResumed", {kCloseEarly}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, 0},
    {"ChangedBetweenTriesComesWhole", {kCloseEarly}, {0, 1}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, 1},
    {"RangeAnsweredWithTheWholeBody", {kCloseEarly, "ignore_range"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, 0},
    {"WeakValidatorNeverAsksForARange", {kCloseEarly}, {}, true, "bytes", false, {{"", "", ""}, {"", "", ""}},
     {5000}, 0},
    {"NoRangesNeverAsksForARange", {kCloseEarly}, {}, false, "none", false, {{"", "", ""}, {"", "", ""}}, {5000}, 0},
    {"ClosedEarlyThreeTimes", {kCloseEarly, "close_after:1000", "close_after:1000"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}, {"bytes=" + std::to_string(kDropAt + 1000) + "-", kEtag, ""}},
     {5000, 10000}, -1, kFetchIncomplete, "fetch_result",
     "http_robo_fetch() tried 3 times to complete HTTP transaction: "
     "The body ended before Content-Length bytes arrived"},
    {"ConnectionErrorIsNotRetried", {"reset_after:" + std::to_string(kDropAt)}, {}, false, "bytes", false,
     {{"", "", ""}}, {}, -1, 12030, "winhttp_category", "Unexpected error encountered by http_robo_fetch()"},
    {"RangeStartingElsewhere", {kCloseEarly, "bad_start"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, -1, kFetchRangeStartMismatch, "fetch_result",
     "Unexpected error encountered by http_robo_fetch(): "
     "The size of the cached copy is not where the server's partial reply starts"},
    {"RangeWithAWrongTotal", {kCloseEarly, "bad_total"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, -1, kFetchRangeTotalMismatch, "fetch_result",
     "Unexpected error encountered by http_robo_fetch(): "
     "The total length of the partial reply is not its last byte + 1"},
    {"RangeWithAWrongLength", {kCloseEarly, "bad_length"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, -1, kFetchRangeLengthMismatch, "fetch_result",
     "Unexpected error encountered by http_robo_fetch(): "
     "The Content-Length of the partial reply is not its range's length"},
    {"RangeWithoutContentRange", {kCloseEarly, "no_content_range"}, {}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}}, {5000}, -1, kFetchNoContentRange, "fetch_result",
     "Unexpected error encountered by http_robo_fetch(): "
     "The partial reply has no Content-Range"},
    {"RangeNotSatisfiable", {"close_after:" + std::to_string(kBodySize / 2 + 10)}, {0, 2}, false, "bytes", false,
     {{"", "", ""}, {"bytes=" + std::to_string(kBodySize / 2 + 10) + "-", kEtag, ""}}, {5000}, -1, 0, "",
     "WinHttp: Unexpected status code (416)"},
    // A server that answers a range of a changed resource with 206 anyway: the cached bytes are discarded and the
    // whole body fetched at once, never spliced onto the old one.
    {"AnotherEntityAnsweringTheRangeIsFetchedWhole", {kCloseEarly, "stale_206"}, {0, 1}, false, "bytes", false,
     {{"", "", ""}, {kRangeAfterDrop, kEtag, ""}, {"", "", ""}}, {5000}, 1},
    // A date has a one-second grain: both versions below carry the same one. Only an entity tag allows a range.
    {"DateOnlyValidatorNeverAsksForARange", {kCloseEarly}, {0, 1}, false, "bytes", false,
     {{"", "", ""}, {"", "", ""}}, {5000}, 1, 0, "", "", true},
    {"LyingContentLengthIsNeverComplete", {"lie_length:1000", "lie_length:1000", "lie_length:1000"}, {}, false,
     "bytes", false, {{"", "", ""}, {"bytes=" + std::to_string(kBodySize) + "-", kEtag, ""}}, {5000}, -1, 0, "",
     "WinHttp: Unexpected status code (416)"},
};

class ResumableFetchTest : public WebCacheTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ResumableFetchTest, TransfersAsTheServerAnswers) {
    const TransferCase& c = GetParam();
    // The row's name goes into the path, which keeps rows from sharing a route or its request log.
    const std::string path = std::string("/fetch/") + c.name + ".bin";
    CachedResourceRoute route;
    // Versions 0 and 2 share this tag while version 1 has its own. A weak row turns "e1" into
    // W/"e1", a form HTTP does not let a client send in If-Range.
    const std::string etag = c.dateOnly ? "" : c.weakEtag ? "W/" + kEtag : kEtag;
    const std::string etag2 = c.dateOnly ? "" : kEtag2;
    route.versions = {{Body(0), etag, kModified}, {Body(1), etag2, kModified}, {Body(2), etag, kModified}};
    route.versionByRequest = c.versionByRequest;
    route.faults = c.faults;
    // The priming request uses up the first fault slot, so an empty one goes in front and the
    // row's own faults stay with the fetch under test. The version list is not shifted, since its
    // rows already count that request.
    if (c.primeFirst) route.faults.insert(route.faults.begin(), "");
    route.acceptRanges = c.acceptRanges;
    server_->SetRoute(path, route);
    const UrlParts url = UrlParts::Crack(server_->Url(path));
    WebCache cache;
    std::atomic<bool> stop{false};
    if (c.primeFirst) {
        // The object is a temporary and gone at the end of this statement, before the same URL is
        // opened again below.
        cache.open(url, CacheFolderText())->fetch(Recorder(), stop);
        // Pauses of the priming fetch must not count towards those the row expects.
        pauses_.clear();
    }
    // The server's log still holds the priming request; indexing from here leaves it out.
    const std::size_t before = server_->Requests(path).size();

    std::optional<std::system_error> failure;
    std::string otherFailure;
    {
        // Lives only in this block, so the file is read further down after the object has been
        // destroyed.
        std::unique_ptr<Cached_object> object = cache.open(url, CacheFolderText());
        try {
            object->fetch(Recorder(), stop);
        } catch (const std::system_error& error) {
            // Caught ahead of std::exception, its base, so that code and category are kept; other
            // exceptions leave just their text.
            failure = error;
        } catch (const std::exception& error) {
            otherFailure = error.what();
        }
    }

    const std::vector<LoggedRequest> requests = server_->Requests(path);
    // Has to be an ASSERT: the loop below indexes the log by the row's count and would run past
    // its end if fewer requests had come.
    ASSERT_EQ(requests.size() - before, c.requests.size()) << LogText();
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        const LoggedRequest& sent = requests[before + i];
        EXPECT_EQ(sent.range, c.requests[i].range) << "request " << i;
        EXPECT_EQ(sent.ifRange, c.weakEtag && !c.requests[i].ifRange.empty() ? "W/" + c.requests[i].ifRange
                                                                             : c.requests[i].ifRange)
            << "request " << i;
        EXPECT_EQ(sent.ifNoneMatch, c.requests[i].ifNoneMatch) << "request " << i;
    }
    std::vector<long> pauses;
    for (milliseconds pause : pauses_) pauses.push_back(static_cast<long>(pause.count()));
    // Also checks where no pause belongs: a 206 for another entity is followed by the whole fetch
    // at once, so that row has three requests but one pause.
    EXPECT_EQ(pauses, c.pauses);

    if (c.servedVersion >= 0) {
        EXPECT_FALSE(failure) << failure->what();
        EXPECT_EQ(otherFailure, "");
        // Comparing hashes keeps the report of a mismatch short, where the bodies would print up
        // to 300000 bytes.
        EXPECT_EQ(Sha256Hex(ReadWholeFile(cacheFolder_ / url.name)), Sha256Hex(Body(c.servedVersion)));
        return;
    }
    // The category decides which kind of failure is due. With one, a system_error must have come
    // with that code; without one, as for status 416, it must be another exception whose text
    // matches exactly.
    if (c.errorCategory[0] != '\0') {
        ASSERT_TRUE(failure) << otherFailure;
        EXPECT_EQ(failure->code().value(), c.errorCode);
        EXPECT_STREQ(failure->code().category().name(), c.errorCategory);
        // Searched for and not compared whole, because what() of a system_error may add further
        // text around the one it was given.
        EXPECT_NE(std::string(failure->what()).find(c.errorText), std::string::npos) << failure->what();
    } else {
        EXPECT_FALSE(failure);
        EXPECT_EQ(otherFailure, c.errorText);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumableFetchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// A body that trickles below the speed floor is ended as a time-out (a connection failure); what arrived stays
// with its validators, and a later fetch asks only for the rest.
TEST_F(WebCacheTest, ATrickledBodyIsEndedAndItsPartResumedLater) {
    // Held until the test ends, so it covers both fetches.
    const ScopedTransferBounds bounds;
    const std::string path = "/fetch/trickled.bin";
    const std::string body = PatternBody(600, 3);
    CachedResourceRoute route;
    route.versions = {{body, kEtag, kModified}};
    // A single fault: the second request gets its answer without the trickle.
    route.faults = {"trickle:20"};
    server_->SetRoute(path, route);
    const UrlParts url = UrlParts::Crack(server_->Url(path));
    WebCache cache;
    std::atomic<bool> stop{false};

    std::optional<std::system_error> failure;
    {
        std::unique_ptr<Cached_object> object = cache.open(url, CacheFolderText());
        try {
            object->fetch(Recorder(), stop);
        } catch (const std::system_error& error) {
            failure = error;
        }
        // The records describe the whole entity although the file holds only a part: the length is
        // 600 however much has arrived. The tag is what the later fetch sends as If-Range.
        EXPECT_EQ(object->Records().GetText(L"ETag"), platform::Utf8ToWide(kEtag));
        EXPECT_EQ(object->Records().GetText(L"X-Entity-Length"), std::to_wstring(body.size()));
    }
    ASSERT_TRUE(failure) << "the trickle ran to its end";
    EXPECT_EQ(failure->code().value(), 12002);
    EXPECT_STREQ(failure->code().category().name(), "winhttp_category");
    const std::string part = ReadWholeFile(cacheFolder_ / url.name);
    // Both limits matter: with nothing kept there would be no offset to resume from, and with all
    // 600 bytes there would be nothing left to ask for.
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), body.size());
    EXPECT_EQ(part, body.substr(0, part.size()));

    // Opens a new object for the same URL, so what it knows of the part comes through the cache
    // and not from the first object, which is gone.
    cache.open(url, CacheFolderText())->fetch(Recorder(), stop);

    const std::vector<LoggedRequest> requests = server_->Requests(path);
    ASSERT_EQ(requests.size(), 2u);
    // The start is taken from the file's size, since how much arrives before the time-out is not
    // fixed.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(part.size()) + "-");
    EXPECT_EQ(requests[1].ifRange, kEtag);
    EXPECT_EQ(Sha256Hex(ReadWholeFile(cacheFolder_ / url.name)), Sha256Hex(body));
}

// The cache's handler, except that opening the body fails with `error`, as a file error of the handler does.
class BodyRefusingHandler final : public IFetchHandler {
public:
    // Except for open, calls pass through to a real HttpFetchHandler on the same object, so keys
    // and records behave as in an ordinary fetch until the body is to be opened.
    BodyRefusingHandler(Cached_object& object, FetchProgress progress, std::error_code error)
        : handler_(object, std::move(progress)), error_(error) {}
    std::wstring get(const std::wstring& key) override { return handler_.get(key); }
    void set(const std::wstring& key, const std::wstring& value) override { handler_.set(key, value); }
    void flush() override { handler_.flush(); }
    // Thrown as a system_error so that the category travels with the number; the test needs both
    // to come out unchanged.
    void open(bool) override { throw std::system_error(error_, "Failed to open the body for writing"); }
    void write(std::uint32_t count, const std::uint8_t* bytes) override { handler_.write(count, bytes); }
    std::uint64_t size() override { return handler_.size(); }
    void reset() override { handler_.reset(); }
    void close() override { handler_.close(); }

private:
    HttpFetchHandler handler_;
    std::error_code error_;
};

struct HandlerErrorCase {
    const char* name;
    std::error_code error;
};

// GoogleTest finds this through the row's namespace and prints the name, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const HandlerErrorCase& row, std::ostream* out) { *out << row.name; }

class HandlerErrorTest : public WebCacheTest, public ::testing::WithParamInterface<HandlerErrorCase> {};

// An error of the handler is thrown at once, never taken for the fetch's own "incomplete body" (also numbered 1)
// and tried again: only the fetch's own results are compared, category and number.
TEST_P(HandlerErrorTest, IsThrownAtOnceEvenWhenNumberedAsAnIncompleteBody) {
    const std::string path = std::string("/fetch/refused-") + GetParam().name + ".bin";
    CachedResourceRoute route;
    route.versions = {{PatternBody(1000, 4), kEtag, kModified}};
    server_->SetRoute(path, route);
    const UrlParts url = UrlParts::Crack(server_->Url(path));
    WebCache cache;
    // Declared before the handler, which is given a reference to it, and therefore destroyed after
    // it.
    const std::unique_ptr<Cached_object> object = cache.open(url, CacheFolderText());
    BodyRefusingHandler handler(*object, Recorder(), GetParam().error);
    const std::atomic<bool> stop{false};

    std::optional<std::system_error> failure;
    try {
        // Called directly because Cached_object::fetch takes no handler, while this test has to
        // put in its own.
        http_robo_fetch(handler, url.host, WebCache::FetchPort(), url.RequestTarget(), stop);
    } catch (const std::system_error& error) {
        failure = error;
    }

    ASSERT_TRUE(failure) << "the fetch succeeded";
    // Compares category and number together; the number alone would not tell this error from an
    // incomplete body.
    EXPECT_EQ(failure->code(), GetParam().error) << failure->what();
    // One request and no pause show that the fetch ended without a second try.
    EXPECT_EQ(server_->Requests(path).size(), 1u);
    EXPECT_EQ(pauses_, std::vector<milliseconds>{});
}

// Both codes have the number 1 but different categories, system and generic, so a comparison by
// number alone would take either for an incomplete body and try again.
INSTANTIATE_TEST_SUITE_P(
    Errors, HandlerErrorTest,
    ::testing::Values(HandlerErrorCase{"SystemInvalidFunction", core_tech::v1::make_win32_error(1)},
                      HandlerErrorCase{"ErrnoNotPermitted", std::error_code(EPERM, std::generic_category())}),
    [](const ::testing::TestParamInfo<HandlerErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace resumable_fetch_test
}  // namespace XMLUpdater::v3::testing

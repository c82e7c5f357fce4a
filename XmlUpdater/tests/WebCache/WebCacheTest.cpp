#include "XmlUpdater/WebCache/WebCache.h"

#include "XmlUpdater/WebCache/HttpFetchHandler.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "core_tech/error_category.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "XmlUpdater/tests/WebCache/WebCacheTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <sstream>
#include <stdexcept>
#include <system_error>

namespace XMLUpdater::v3::testing {
namespace web_cache_test {
namespace {

namespace fs = std::filesystem;

const std::string kEtag = "\"v1\"";

class CacheBehaviourTest : public WebCacheTest {
protected:
    UrlParts Serve(const std::string& path, const std::string& body, std::vector<std::string> faults = {}) {
        CachedResourceRoute route;
        route.versions = {{body, kEtag, "Tue, 08 Dec 2026 09:00:00 GMT"}};
        route.faults = std::move(faults);
        server_->SetRoute(path, route);
        return UrlParts::Crack(server_->Url(path));
    }
    void Fetch(const UrlParts& url) { cache_.open(url, CacheFolderText())->fetch(Recorder(), stop_); }

    WebCache cache_;
    std::atomic<bool> stop_{false};
};

TEST_F(CacheBehaviourTest, ARepeatedFetchIsAnsweredNotModifiedAndReportsOnceWithoutBytes) {
    const std::string body = PatternBody(70000, 7);
    const UrlParts url = Serve("/behaviour/same.bin", body);
    Fetch(url);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.front().total, 70000);
    progress_.clear();

    Fetch(url);

    const auto requests = server_->Requests("/behaviour/same.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ifNoneMatch, kEtag);
    EXPECT_EQ(requests[1].ifModifiedSince, "Tue, 08 Dec 2026 09:00:00 GMT");
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].chunk, 0u);
    EXPECT_EQ(progress_[0].offset, 70000u);
    EXPECT_EQ(ReadWholeFile(cacheFolder_ / "same.bin"), body);
}

TEST_F(CacheBehaviourTest, WithoutItsMetadataTheNextFetchIsAFullOne) {
    const UrlParts url = Serve("/behaviour/again.bin", "payload");
    Fetch(url);
    fs::remove(cacheFolder_ / "again.bin.skvs");

    Fetch(url);

    const auto requests = server_->Requests("/behaviour/again.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ifNoneMatch, "");
    EXPECT_EQ(requests[1].range, "");
    EXPECT_EQ(ReadWholeFile(cacheFolder_ / "again.bin"), "payload");
}

TEST_F(CacheBehaviourTest, MetadataIsEncipheredAndNamesTheHostWithItsPort) {
    const UrlParts url = Serve("/behaviour/meta.bin", "payload");
    Fetch(url);
    const std::string file = ReadWholeFile(cacheFolder_ / "meta.bin.skvs");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size() % 16, 0u);
    EXPECT_EQ(file.find(std::string("E\0T\0a\0g", 7)), std::string::npos);

    const auto object = cache_.open(url, CacheFolderText());
    EXPECT_EQ(object->Records().GetText(L"Host"), L"127.0.0.1:" + std::to_wstring(server_->Port()));
    EXPECT_EQ(object->Records().GetText(L"Path"), L"/behaviour/meta.bin");
    EXPECT_EQ(object->Records().GetText(L"ETag"), platform::Utf8ToWide(kEtag));
    EXPECT_EQ(object->Records().GetText(L"X-Entity-Length"), L"7");
    EXPECT_EQ(object->Records().GetText(L"Status"), L"200");
}

TEST_F(CacheBehaviourTest, AnotherPortNeverSharesTheEntry) {
    const UrlParts url = Serve("/behaviour/port.bin", "payload");
    Fetch(url);
    SetWebCachePort(static_cast<std::uint16_t>(server_->Port() == 65535 ? 1 : server_->Port() + 1));

    const auto object = cache_.open(url, CacheFolderText());

    EXPECT_EQ(object->Records().GetText(L"ETag"), L"");
    EXPECT_EQ(object->Records().GetText(L"X-Entity-Length"), L"");
    EXPECT_NE(object->Records().GetText(L"Host"), L"127.0.0.1:" + std::to_wstring(server_->Port()));
}

TEST_F(CacheBehaviourTest, TheDefaultPortKeepsThePlainHost) {
    EXPECT_EQ(WebCache::HostRecord(L"example.test", 443), L"example.test");
    EXPECT_EQ(WebCache::HostRecord(L"example.test", 8443), L"example.test:8443");
}

TEST_F(CacheBehaviourTest, ALinkAtTheFolderIsReplacedByARealFolder) {
    const fs::path elsewhere = root_->Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, cacheFolder_);
    const UrlParts url = Serve("/behaviour/linked.bin", "payload");

    Fetch(url);

    EXPECT_FALSE(fs::is_symlink(cacheFolder_));
    EXPECT_EQ(ReadWholeFile(cacheFolder_ / "linked.bin"), "payload");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CacheBehaviourTest, EraseRemovesTheBodyAndItsMetadata) {
    const UrlParts url = Serve("/behaviour/gone.bin", "payload");
    Fetch(url);

    EXPECT_FALSE(cache_.erase(url, CacheFolderText()));

    EXPECT_FALSE(fs::exists(cacheFolder_ / "gone.bin"));
    EXPECT_FALSE(fs::exists(cacheFolder_ / "gone.bin.skvs"));
    // The system's "file not found".
    EXPECT_EQ(cache_.erase(url, CacheFolderText()), core_tech::v1::make_win32_error(2));
}

TEST_F(CacheBehaviourTest, AStopRequestEndsTheFetch) {
    const UrlParts url = Serve("/behaviour/stopped.bin", PatternBody(200000, 3));
    stop_.store(true);
    try {
        Fetch(url);
        ADD_FAILURE() << "the fetch went on";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Notify stop");
    }
}

TEST_F(CacheBehaviourTest, ANotFoundIsThrownWithoutATry) {
    try {
        Fetch(UrlParts::Crack(server_->Url("/behaviour/missing.bin")));
        ADD_FAILURE() << "a 404 was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "WinHttp: Unexpected status code (404)");
    }
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(CacheBehaviourTest, AServerOfAnotherAuthorityIsRefused) {
    TestCertificateAuthority stranger("QDX Stranger CA");
    CacheTestServer other(suiteFolder_ / ("stranger-" + std::to_string(::getpid())), stranger);
    CachedResourceRoute route;
    route.versions = {{"payload", kEtag, ""}};
    other.SetRoute("/stranger.bin", route);
    SetWebCachePort(other.Port());
    try {
        Fetch(UrlParts::Crack(other.Url("/stranger.bin")));
        ADD_FAILURE() << "an unknown authority was accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), static_cast<int>(kErrorWinHttpSecureFailure));
        EXPECT_STREQ(error.code().category().name(), "winhttp_category");
    }
    EXPECT_TRUE(pauses_.empty());
    EXPECT_FALSE(fs::exists(cacheFolder_ / "stranger.bin"));
}

TEST_F(CacheBehaviourTest, TheHandlerWritesSizesAndResetsTheBody) {
    const UrlParts url = UrlParts::Crack(L"https://example.test/files/handled.bin");
    const auto object = cache_.open(url, CacheFolderText());
    {
        HttpFetchHandler handler(*object, Recorder());
        handler.set(L"X-Entity-Length", L"6");
        handler.open(true);
        EXPECT_THROW(handler.open(false), std::logic_error);
        handler.write(4, reinterpret_cast<const std::uint8_t*>("abcd"));
        handler.write(2, reinterpret_cast<const std::uint8_t*>("ef"));
        EXPECT_EQ(handler.size(), 6u);
        handler.write(1, reinterpret_cast<const std::uint8_t*>("g"));  // still appending after size()
        handler.close();
        EXPECT_EQ(ReadWholeFile(cacheFolder_ / "handled.bin"), "abcdefg");
        handler.reset();
        EXPECT_EQ(handler.size(), 0u);
        EXPECT_EQ(handler.get(L"Missing"), L"");
    }
    ASSERT_EQ(progress_.size(), 3u);
    EXPECT_EQ(progress_[0].total, 6);
    EXPECT_EQ(progress_[1].offset, 4u);
    EXPECT_EQ(progress_[2].offset, 6u);
    EXPECT_TRUE(fs::exists(cacheFolder_ / "handled.bin"));
    EXPECT_EQ(fs::file_size(cacheFolder_ / "handled.bin"), 0u);
}

TEST_F(CacheBehaviourTest, AHandlerThatNeverWroteReportsOnceWithoutBytes) {
    {
        const auto object = cache_.open(UrlParts::Crack(L"https://example.test/files/idle.bin"), CacheFolderText());
        { HttpFetchHandler handler(*object, Recorder()); }
        ASSERT_EQ(progress_.size(), 1u);
        EXPECT_EQ(progress_[0].total, -1);
        EXPECT_EQ(progress_[0].chunk, 0u);
        EXPECT_FALSE(fs::exists(cacheFolder_ / "idle.bin.skvs"));
    }
    // Host and Path changed when the object was opened: saved when it goes.
    EXPECT_TRUE(fs::exists(cacheFolder_ / "idle.bin.skvs"));
    EXPECT_FALSE(fs::exists(cacheFolder_ / "idle.bin"));
}

void SetBinarySetting(const wchar_t* name, const std::array<std::uint8_t, 16>& bytes) {
    platform::testing::RegistryKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kDownloadSettingsKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE, nullptr, key.Out(), nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, platform::REG_BINARY, bytes.data(), 16),
              platform::ERROR_SUCCESS);
}

TEST_F(CacheBehaviourTest, TheMetadataKeyComesFromTheMachineSetting) {
    MetadataKey configured;
    for (std::uint8_t i = 0; i < 16; ++i) {
        configured.key[i] = static_cast<std::uint8_t>(0xA0 + i);
        configured.iv[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    SetBinarySetting(kMetadataKeyValue, configured.key);
    SetBinarySetting(kMetadataIvValue, configured.iv);
    EXPECT_EQ(MetadataKey::FromMachineSettings().key, configured.key);
    EXPECT_EQ(MetadataKey::FromMachineSettings().iv, configured.iv);
    const UrlParts url = Serve("/behaviour/keyed.bin", "payload");
    WebCache cache;
    cache.open(url, CacheFolderText())->fetch(Recorder(), stop_);

    std::istringstream file(ReadWholeFile(cacheFolder_ / "keyed.bin.skvs"));
    SKVS_DAD::RecordSet records;
    records.Load(configured, file);
    EXPECT_EQ(records.GetText(L"ETag"), platform::Utf8ToWide(kEtag));
    std::istringstream again(ReadWholeFile(cacheFolder_ / "keyed.bin.skvs"));
    SKVS_DAD::RecordSet withDefault;
    try {
        withDefault.Load(MetadataKey::BuiltIn(), again);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(withDefault.Records().count(L"ETag"), 0u);
}

TEST_F(CacheBehaviourTest, WithoutTheSettingTheBuiltInKeyIsUsed) {
    EXPECT_EQ(MetadataKey::FromMachineSettings().key, MetadataKey::BuiltIn().key);
    EXPECT_EQ(MetadataKey::FromMachineSettings().iv, MetadataKey::BuiltIn().iv);
}

struct NameCase {
    const char* name;
    const char* path;                  // of the URL
    std::optional<std::wstring> file;  // the chosen file name
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

class CacheNameTest : public CacheBehaviourTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CacheNameTest, NamesThatAreNoPlainFileAreRefused) {
    const NameCase& c = GetParam();
    const UrlParts url = UrlParts::Crack(server_->Url(c.path));
    EXPECT_THROW(cache_.open(url, CacheFolderText(), c.file), std::runtime_error);
    EXPECT_FALSE(fs::exists(root_->Path() / "x"));
}

const NameCase kNames[] = {
    {"EndsWithASlash", "/dir/", std::nullopt},
    {"EscapedDotDot", "/dir/%2e%2e", std::nullopt},
    {"EscapedDot", "/dir/%2E", std::nullopt},
    {"ChosenDotDot", "/dir/a.bin", L".."},
    {"ChosenWithASlash", "/dir/a.bin", L"../x"},
    {"ChosenWithABackslash", "/dir/a.bin", L"..\\x"},
    {"ChosenEmpty", "/dir/a.bin", L""},
    {"ChosenWithNul", "/dir/a.bin", std::wstring(L"a\0b", 3)},
};

INSTANTIATE_TEST_SUITE_P(Cases, CacheNameTest, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(UrlPartsTest, DecodesThePathAndKeepsTheQuery) {
    const UrlParts url = UrlParts::Crack(L"https://Example.test:8443/a%20b/c%2Fd.bin?x=1%202");
    EXPECT_EQ(url.scheme, UrlParts::kSchemeHttps);
    EXPECT_EQ(url.port, 8443);
    EXPECT_EQ(url.path, L"/a b/c/d.bin");
    EXPECT_EQ(url.name, L"d.bin");
    EXPECT_EQ(url.query, L"x=1%202");
    EXPECT_EQ(url.RequestTarget(), "/a%20b/c/d.bin?x=1%202");
    EXPECT_EQ(UrlParts::Crack(L"http://h/").port, 80);
}

TEST(UrlPartsTest, RefusesCredentialsOtherSchemesAndEscapedNul) {
    for (const wchar_t* url : {L"https://user:pw@h/a", L"ftp://h/a", L"https://h/a%00b", L"not a url"}) {
        EXPECT_THROW(UrlParts::Crack(url), std::system_error) << platform::WideToUtf8(url);
    }
}

}  // namespace
}  // namespace web_cache_test
}  // namespace XMLUpdater::v3::testing

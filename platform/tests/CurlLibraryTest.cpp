#include "platform/http/HttpsSession.h"
#include "platform/testing/MappedLibraries.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/DebugOutput.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace curl_library_test {
namespace {

bool CurlMapped() { return platform::testing::IsLibraryMapped("libcurl.so"); }

[[noreturn]] void Fail(const char* why) {
    std::fputs(why, stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// A fresh process: the programs start without libcurl, and only a request-making handle brings it in.
TEST(HttpsLibraryDeathTest, LoadedByTheFirstHandleOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (CurlMapped()) Fail("libcurl mapped at start-up\n");
            // The HTTP layer's own parts that make no request, and releases of nothing (as destructors on the
            // offline road do), leave it out.
            static_cast<void>(platform::IsHttpsUrl("https://127.0.0.1/"));
            static_cast<void>(platform::EnvironmentHttpsProxy());
            platform::OutputDebugStringA("");
            { const platform::HttpsHandle none; }
            curl_slist_free_all(nullptr);
            curl_url_cleanup(nullptr);
            curl_free(nullptr);
            if (CurlMapped()) Fail("libcurl mapped without a request\n");
            const platform::HttpsHandle handle = platform::NewHttpsHandle();
            if (!handle) Fail("no handle\n");
            if (!CurlMapped()) Fail("libcurl not mapped with a handle\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

constexpr char kContent[] = "0123456789";
constexpr curl_off_t kBeyond4GiB = (curl_off_t{1} << 32) + 4;

size_t Collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

struct ResumeCase {
    const char* name;
    bool asOffT;  // CURLOPT_RESUME_FROM_LARGE (curl_off_t) or CURLOPT_RESUME_FROM (long)
    curl_off_t from;
    CURLcode code;
    const char* received;
};

class HttpsLibraryOptions : public ::testing::TestWithParam<ResumeCase> {
protected:
    platform::testing::TestMachineRoot machine_;
};

// Each kind of option value reaches the library whole: a long and an off_t offset (one that only fits in 64 bits
// among them), the write callback, its data pointer and a private pointer read back through the information call.
TEST_P(HttpsLibraryOptions, ReachTheLibraryWhole) {
    const ResumeCase& test = GetParam();
    const auto file = machine_.Path() / "content.txt";
    { std::ofstream(file, std::ios::binary) << kContent; }
    const platform::HttpsHandle handle = platform::NewHttpsHandle();
    ASSERT_TRUE(handle);
    std::string received;
    int marker = 0;
    const std::string url = "file://" + file.string();
    ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_PRIVATE, &marker), CURLE_OK);
    if (test.asOffT) {
        ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM_LARGE, test.from), CURLE_OK);
    } else {
        ASSERT_EQ(curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM, static_cast<long>(test.from)), CURLE_OK);
    }

    EXPECT_EQ(curl_easy_perform(handle.get()), test.code);
    EXPECT_EQ(received, test.received);
    curl_off_t downloaded = -1;
    ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
    EXPECT_EQ(downloaded, static_cast<curl_off_t>(std::string(test.received).size()));
    void* privateData = nullptr;
    ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_PRIVATE, &privateData), CURLE_OK);
    EXPECT_EQ(privateData, &marker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsLibraryOptions,
    ::testing::Values(ResumeCase{"LongFromStart", false, 0, CURLE_OK, kContent},
                      ResumeCase{"LongInside", false, 4, CURLE_OK, "456789"},
                      ResumeCase{"LongBeyond4GiB", false, kBeyond4GiB, CURLE_BAD_DOWNLOAD_RESUME, ""},
                      ResumeCase{"OffTInside", true, 7, CURLE_OK, "789"},
                      ResumeCase{"OffTBeyond4GiB", true, kBeyond4GiB, CURLE_BAD_DOWNLOAD_RESUME, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace curl_library_test

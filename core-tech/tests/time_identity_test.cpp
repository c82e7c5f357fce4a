#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core_tech/error_category.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "core_tech/time_identity.h"
#include "platform/identity/Identity.h"
#include "platform/native/NativeFile.h"
#include "platform/testing/TestMachineRoot.h"

#include <fstream>

namespace core_tech::v1 {
namespace {

// A machine clock the test moves: running time advances both clocks, sleep only the boot clock.
struct fake_machine {
    static inline std::atomic<std::uint64_t> boot{0};
    static inline std::atomic<std::uint64_t> awake{0};
    static void run(std::uint64_t units) {
        boot += units;
        awake += units;
    }
    static void sleep(std::uint64_t units) { boot += units; }
    static void read_boot(std::uint64_t* time) { *time = boot.load(); }
    static bool read_awake(std::uint64_t* time) {
        *time = awake.load();
        return true;
    }
    static void read_awake_precise(std::uint64_t* time) { *time = awake.load(); }
};

// Puts the fake clocks in place of every clock source the interrupt clock reads.
class InterruptClock : public ::testing::Test {
protected:
    void SetUp() override {
        table_.set<detail::api_id::QueryInterruptTime>(&fake_machine::read_boot);
        table_.set<detail::api_id::QueryInterruptTimePrecise>(&fake_machine::read_boot);
        table_.set<detail::api_id::QueryUnbiasedInterruptTimePrecise>(&fake_machine::read_awake_precise);
        saved_unbiased_ = detail::exchange_unbiased_time_source(&fake_machine::read_awake);
        saved_biased_ = detail::exchange_biased_time_source(&fake_machine::read_boot);
        fake_machine::boot = 1'000;
        fake_machine::awake = 1'000;
    }
    void TearDown() override {
        detail::exchange_unbiased_time_source(saved_unbiased_);
        detail::exchange_biased_time_source(saved_biased_);
    }
    testing::scoped_dynamic_api_override table_;
    detail::unbiased_time_source saved_unbiased_ = nullptr;
    detail::biased_time_source saved_biased_ = nullptr;
};

TEST_F(InterruptClock, UnbiasedOptionDoesNotCountSleep) {
    for (const std::uint32_t options : {0u, 1u, 2u, 3u}) {
        const std::uint64_t before = interrupt_time_now(options);
        fake_machine::sleep(50'000'000);  // five seconds asleep
        const std::uint64_t after = interrupt_time_now(options);
        if ((options & interrupt_time_unbiased) != 0) {
            EXPECT_EQ(after, before) << options;
        } else {
            EXPECT_EQ(after - before, 50'000'000u) << options;
        }
        fake_machine::run(10);
        EXPECT_EQ(interrupt_time_now(options) - after, 10u) << options;
    }
    EXPECT_EQ(unbiased_clock_now().count(), interrupt_time_now(interrupt_time_unbiased));
}

TEST_F(InterruptClock, MissingEntriesFallBackToThePlatformClocks) {
    table_.clear(detail::api_id::QueryInterruptTime);
    table_.clear(detail::api_id::QueryInterruptTimePrecise);
    table_.clear(detail::api_id::QueryUnbiasedInterruptTimePrecise);
    fake_machine::sleep(7);
    EXPECT_EQ(interrupt_time_now(0), fake_machine::boot.load());
    EXPECT_EQ(interrupt_time_now(1), fake_machine::boot.load());
    EXPECT_EQ(interrupt_time_now(3), fake_machine::awake.load());
}

TEST(InterruptClockReal, NeverGoesBackAndUnbiasedStaysBehind) {
    std::uint64_t last_biased = 0;
    std::uint64_t last_unbiased = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t unbiased = interrupt_time_now(2);
        const std::uint64_t biased = interrupt_time_now(0);
        EXPECT_GE(biased, last_biased);
        EXPECT_GE(unbiased, last_unbiased);
        EXPECT_LE(unbiased, biased);
        last_biased = biased;
        last_unbiased = unbiased;
    }
}

struct IsoCase {
    std::int64_t time;
    const char* text;  // null: generic 22
};

class Iso8601 : public ::testing::TestWithParam<IsoCase> {};

TEST_P(Iso8601, Formats) {
    const auto result = format_iso8601_utc(GetParam().time);
    if (GetParam().text == nullptr) {
        EXPECT_EQ(result.error(), make_generic_error(22));
    } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value(), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Times, Iso8601,
                         ::testing::Values(IsoCase{0, "1970-01-01T00:00:00.000Z"},
                                           IsoCase{15'999'999, "1970-01-01T00:00:01.599Z"},
                                           IsoCase{17'916'585'621'230'000, "2026-10-10T18:56:02.123Z"},
                                           IsoCase{325'352'159'999'999'999, "3000-12-31T23:59:59.999Z"},
                                           IsoCase{325'352'160'000'000'000, nullptr},
                                           IsoCase{-10'000'000, nullptr}));

struct VersionCase {
    const wchar_t* text;
    version expected;
    int error;  // generic (std::errc) value, 0 for success
};

class ParseVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ParseVersion, FollowsTheRules) {
    const std::wstring text = GetParam().text;
    const auto result = parse_version(text.data(), text.size());
    if (GetParam().error != 0) {
        EXPECT_EQ(result.error(), make_generic_error(GetParam().error)) << text.size();
    } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result.value(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseVersion,
    ::testing::Values(VersionCase{L"", {{0, 0, 0, 0}}, 0}, VersionCase{L"1.38", {{1, 38, 0, 0}}, 0},
                      VersionCase{L" 1 . 2 ", {{1, 2, 0, 0}}, 0}, VersionCase{L"1.2.3.4.5", {{1, 2, 3, 4}}, 0},
                      VersionCase{L"1.2.3.4.x", {{1, 2, 3, 4}}, 0}, VersionCase{L"1..2", {{1, 2, 0, 0}}, 0},
                      VersionCase{L".7", {{7, 0, 0, 0}}, 0}, VersionCase{L"65535.0", {{65535, 0, 0, 0}}, 0},
                      VersionCase{L"1.2.", {}, 22}, VersionCase{L"abc", {}, 22}, VersionCase{L"1a", {}, static_cast<int>(std::errc::bad_message)},
                      VersionCase{L"65536", {}, 34}, VersionCase{L"123456", {}, static_cast<int>(std::errc::value_too_large)}, VersionCase{L"1. .2", {}, 22},
                      VersionCase{L"1.x", {}, 22}, VersionCase{L"1.+2", {}, 22}));

TEST(Tokens, ThreadsWithoutImpersonationHaveNoToken) {
    EXPECT_EQ(duplicate_current_thread_token().error(), make_win32_error(1008));
}

struct SidCase {
    std::vector<std::uint8_t> sid;
    const wchar_t* text;  // null: ERROR_INVALID_SID
};

class SidText : public ::testing::TestWithParam<SidCase> {};

TEST_P(SidText, PrintsTheStringForm) {
    const auto result = sid_to_string(GetParam().sid.empty() ? nullptr : GetParam().sid.data());
    if (GetParam().text == nullptr) {
        EXPECT_EQ(result.error(), make_win32_error(1337));
    } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value(), GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sids, SidText,
    ::testing::Values(SidCase{platform::UnixUserSid(1000), L"S-1-22-1-1000"},
                      SidCase{platform::UnixGroupSid(0), L"S-1-22-2-0"},
                      SidCase{platform::AdministratorsGroupSid(), L"S-1-5-32-544"},
                      SidCase{{1, 0, 0, 0, 0, 0, 0, 1}, L"S-1-1"},
                      SidCase{{1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0xFF, 0xFF},
                              L"S-1-0x123456789ABC-4294967295"},
                      SidCase{{2, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}, nullptr},   // revision 2
                      SidCase{{1, 16, 0, 0, 0, 0, 0, 5}, nullptr},                // too many sub-authorities
                      SidCase{{}, nullptr}));

TEST(Identity, AdministratorIsRoot) {
    EXPECT_EQ(is_administrator(), platform::CurrentUserId() == 0);
    std::uint8_t buffer[64] = {};
    platform::DWORD needed = 0;
    ASSERT_EQ(platform::GetProcessTokenUser(buffer, 4, &needed), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 16u);
    ASSERT_EQ(platform::GetProcessTokenUser(buffer, sizeof(buffer), &needed), platform::ERROR_SUCCESS);
    EXPECT_EQ(sid_to_string(buffer).value(), L"S-1-22-1-" + std::to_wstring(platform::CurrentUserId()));
}

TEST(CreateFile, OpensByACountedPath) {
    platform::testing::TestMachineRoot root;
    const std::string file = (root.Path() / "data.txt").string();
    std::ofstream(file) << "content";
    // The counted path is a prefix of a longer text: only the counted part names the file.
    const std::wstring text = std::wstring(file.begin(), file.end()) + L".not-this";
    const create_file_options read{platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0};

    auto opened = create_file(read, text.data(), file.size());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_GE(opened.value().Get(), 0);

    EXPECT_EQ(create_file(read, text.data(), text.size()).error(), make_win32_error(platform::ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace core_tech::v1

#include "core_tech/process_helpers.h"

#include "core_tech/error_category.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/KernelObject.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace core_tech::v1 {
namespace {

platform::UniqueFd signalled_event(bool signalled) {
    platform::UniqueFd event(::eventfd(signalled ? 1 : 0, EFD_CLOEXEC));
    return event;
}

struct wait_case {
    const char* label;
    bool first_signalled;
    bool second_signalled;
    wait_options options;
    std::error_code error;  // empty: success with `index`
    std::uint8_t index;
};

class WaitForObjects : public ::testing::TestWithParam<wait_case> {};

TEST_P(WaitForObjects, MapsTimeoutsAndSignals) {
    const wait_case& c = GetParam();
    platform::UniqueFd first = signalled_event(c.first_signalled);
    platform::UniqueFd second = signalled_event(c.second_signalled);
    const auto result = wait_for_objects(first.Get(), second.Get(), c.options);
    if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->index, c.index);
        EXPECT_FALSE(result->abandoned);
        EXPECT_FALSE(result->message);
    }
}

wait_options timed(std::int64_t milliseconds) {
    wait_options options;
    options.has_timeout = true;
    options.timeout = milliseconds;
    return options;
}

wait_options message_wait() {
    wait_options options = timed(0);
    options.message_wait = true;
    options.input_available = true;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForObjects,
    ::testing::Values(
        wait_case{"negative_timeout", true, true, timed(-1), make_generic_error(std::errc::invalid_argument), 0},
        wait_case{"infinite_value_as_timeout", true, true, timed(0xFFFFFFFF),
                  make_generic_error(std::errc::invalid_argument), 0},
        wait_case{"zero_timeout_nothing_signalled", false, false, timed(0), make_generic_error(std::errc::timed_out),
                  0},
        wait_case{"second_signalled", false, true, timed(0), {}, 1},
        wait_case{"both_signalled_first_wins", true, true, timed(0), {}, 0},
        wait_case{"infinite_wait_on_signalled", true, false, wait_options{}, {}, 0},
        // No module exports a message wait here: the failed import is the error, never read as a wait status.
        wait_case{"message_wait_unavailable", false, false, message_wait(), make_win32_error(126), 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WaitForObjects, WaitAllNeedsBoth) {
    platform::UniqueFd first = signalled_event(true);
    platform::UniqueFd second = signalled_event(false);
    wait_options options = timed(0);
    options.wait_all = true;
    EXPECT_EQ(wait_for_objects(first.Get(), second.Get(), options).error(), make_generic_error(std::errc::timed_out));
    platform::UniqueFd third = signalled_event(true);
    const auto both = wait_for_objects(first.Get(), third.Get(), options);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->index, 0);
}

TEST(WaitForObjects, ClosedHandleFailsWithTheLastError) {
    platform::UniqueFd first = signalled_event(false);
    const auto result = wait_for_objects(first.Get(), 100000, timed(0));
    EXPECT_EQ(result.error(), make_win32_error(platform::ERROR_INVALID_HANDLE));
}

struct status_case {
    std::uint32_t value;
    std::error_code error;
    std::uint8_t index;
    bool abandoned;
    bool message;
};

class WaitStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(WaitStatus, MapsEveryReturnValue) {
    const status_case& c = GetParam();
    const auto result = detail::map_wait_status(c.value);
    if (c.error) {
        EXPECT_EQ(result.error(), c.error);
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->index, c.index);
    EXPECT_EQ(result->abandoned, c.abandoned);
    EXPECT_EQ(result->message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Values, WaitStatus,
                         ::testing::Values(status_case{0, {}, 0, false, false}, status_case{1, {}, 1, false, false},
                                           status_case{2, {}, 2, false, true}, status_case{0x80, {}, 0, true, false},
                                           status_case{0x81, {}, 1, true, false},
                                           status_case{0xC0, make_generic_error(std::errc::interrupted), 0, false, false},
                                           status_case{0x102, make_generic_error(std::errc::timed_out), 0, false,
                                                       false}));

// An unbiased clock that advances a fixed step on every read.
std::uint64_t fake_now = 0;
std::uint64_t fake_step = 0;
int clock_reads = 0;
void fake_clock(std::uint64_t* time) {
    ++clock_reads;
    *time = fake_now;
    fake_now += fake_step;
}

class countdown final : public detail::counter_interface {
public:
    explicit countdown(std::int64_t reads_until_zero) : left_(reads_until_zero) {}
    std::int64_t current_count() const override {
        ++reads_;
        if (left_ < 0) return 1;  // never reaches zero
        return reads_ > left_ ? 0 : 1;
    }
    int reads() const { return reads_; }

private:
    std::int64_t left_;
    mutable int reads_ = 0;
};

class WaitForZero : public ::testing::Test {
protected:
    void SetUp() override {
        table_.set<detail::api_id::QueryUnbiasedInterruptTimePrecise>(&fake_clock);
        fake_now = 1'000'000;
        clock_reads = 0;
    }
    testing::scoped_dynamic_api_override table_;
};

TEST_F(WaitForZero, ZeroAtOnceReadsTheCounterOnce) {
    fake_step = 0;
    countdown counter(0);
    EXPECT_TRUE(detail::wait_for_zero(counter, 50));
    EXPECT_EQ(counter.reads(), 1);
    EXPECT_EQ(clock_reads, 1);
}

TEST_F(WaitForZero, NeverZeroTimesOutByTheClock) {
    fake_step = 100'000;  // 10 ms per clock read
    countdown counter(-1);
    EXPECT_FALSE(detail::wait_for_zero(counter, 50));
    // The start, then one read every ten checks: at the fifth (50 ms) the wait gives up before reading again.
    EXPECT_EQ(clock_reads, 6);
    EXPECT_EQ(counter.reads(), 1 + 4 * 10);
}

TEST_F(WaitForZero, ReachesZeroBetweenClockReads) {
    fake_step = 0;
    countdown counter(7);
    EXPECT_TRUE(detail::wait_for_zero(counter, 50));
    EXPECT_EQ(counter.reads(), 8);
    EXPECT_EQ(clock_reads, 2);  // the start and the first check only
}

// A TOKEN_GROUPS record made by hand.
struct token_record {
    std::vector<std::uint8_t> bytes;
    const platform::TokenGroupsHeader* header() const {
        return reinterpret_cast<const platform::TokenGroupsHeader*>(bytes.data());
    }
};

token_record make_record(std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> groups) {
    token_record record;
    const std::size_t entries = offsetof(platform::TokenGroupsHeader, Groups);
    std::size_t size = entries + groups.size() * sizeof(platform::SidAndAttributes);
    const std::size_t sids = size;
    for (const auto& group : groups) size += group.first.size();
    record.bytes.assign(size, 0);
    const auto count = static_cast<std::uint32_t>(groups.size());
    std::memcpy(record.bytes.data(), &count, sizeof(count));
    std::size_t offset = sids;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::memcpy(record.bytes.data() + offset, groups[i].first.data(), groups[i].first.size());
        const platform::SidAndAttributes entry{record.bytes.data() + offset, groups[i].second};
        std::memcpy(record.bytes.data() + entries + i * sizeof(entry), &entry, sizeof(entry));
        offset += groups[i].first.size();
    }
    return record;
}

const std::vector<std::uint8_t> admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
const std::vector<std::uint8_t> users = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0};
const std::vector<std::uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

struct membership_case {
    const char* label;
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> groups;
    group_membership expected;
};

class AdministratorsMembership : public ::testing::TestWithParam<membership_case> {};

TEST_P(AdministratorsMembership, ClassifiesTheFirstAdministratorsEntry) {
    const token_record record = make_record(GetParam().groups);
    const auto result =
        administrators_membership(record.header(), static_cast<std::uint32_t>(record.bytes.size()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdministratorsMembership,
    ::testing::Values(
        membership_case{"elevated", {{everyone, 7}, {admins, 0xF}}, group_membership::enabled},
        membership_case{"filtered", {{admins, 0x10}, {users, 7}}, group_membership::deny_only},
        membership_case{"deny_only_wins_over_enabled", {{admins, 0x14}}, group_membership::deny_only},
        membership_case{"present_not_enabled", {{admins, 1}}, group_membership::disabled},
        membership_case{"first_entry_decides", {{admins, 1}, {admins, 4}}, group_membership::disabled},
        membership_case{"not_member", {{everyone, 7}, {users, 7}}, group_membership::not_member},
        membership_case{"no_groups", {}, group_membership::not_member}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AdministratorsMembership, CountBeyondTheRecordIsNotRead) {
    token_record record = make_record({{users, 7}});
    const std::uint32_t lying_count = 1000;
    std::memcpy(record.bytes.data(), &lying_count, sizeof(lying_count));
    const auto result = administrators_membership(record.header(), static_cast<std::uint32_t>(record.bytes.size()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, group_membership::not_member);
}

TEST(WithTokenGroups, RootTokenIsAnEnabledAdministrator) {
    const platform::ProcessCredentials root{0, 0, {}};
    const platform::ProcessCredentials nobody{65534, 65534, {}};
    EXPECT_EQ(*with_token_groups(&root, administrators_membership), group_membership::enabled);
    EXPECT_EQ(*with_token_groups(&nobody, administrators_membership), group_membership::not_member);
}

TEST(WithTokenGroups, LargeGroupListsMoveToTheHeap) {
    platform::ProcessCredentials many{1000, 1000, {}};
    for (std::uint32_t gid = 2000; gid < 2100; ++gid) many.groups.push_back(gid);
    std::uint32_t seen_length = 0;
    std::uint32_t seen_count = 0;
    const auto result = with_token_groups(&many, [&](const platform::TokenGroupsHeader* groups,
                                                     std::uint32_t length) -> outcome<int> {
        seen_length = length;
        seen_count = groups->GroupCount;
        return 7;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
    EXPECT_GT(seen_length, detail::token_groups_stack_bytes);
    EXPECT_GE(seen_count, 100u);
}

void set_test_signing(std::uint32_t value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kCodeIntegrityKey, 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(platform::RegSetValueEx(key, platform::kTestSigningValue, 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

TEST(CodeIntegrity, TestSigningFollowsTheMachineSetting) {
    platform::testing::TestMachineRoot root;
    EXPECT_EQ(*query_code_integrity_options(), platform::CODEINTEGRITY_OPTION_ENABLED);
    set_test_signing(1);
    const auto on = query_code_integrity_options();
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(*on & platform::CODEINTEGRITY_OPTION_TESTSIGN, platform::CODEINTEGRITY_OPTION_TESTSIGN);
    set_test_signing(0);
    EXPECT_EQ(*query_code_integrity_options() & platform::CODEINTEGRITY_OPTION_TESTSIGN, 0u);
}

platform::NTSTATUS failing_system_query(std::uint32_t, void*, std::uint32_t, std::uint32_t*) {
    return platform::STATUS_ACCESS_DENIED;
}
platform::NTSTATUS warning_system_query(std::uint32_t, void* information, std::uint32_t, std::uint32_t*) {
    static_cast<platform::SystemCodeIntegrityInfo*>(information)->CodeIntegrityOptions = 0x42;
    return platform::STATUS_BUFFER_OVERFLOW;
}

TEST(CodeIntegrity, OnlyErrorSeverityFails) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtQuerySystemInformation>(&failing_system_query);
    EXPECT_EQ(query_code_integrity_options().error(), make_ntstatus_error(platform::STATUS_ACCESS_DENIED));
    table.set<detail::api_id::NtQuerySystemInformation>(&warning_system_query);
    EXPECT_EQ(*query_code_integrity_options(), 0x42u);
}

TEST(MappedFileName, CodeAddressNamesTheExecutable) {
    const auto name = query_mapped_file_name(reinterpret_cast<const void*>(&set_test_signing));
    ASSERT_TRUE(name.has_value()) << name.error().message();
    EXPECT_EQ(*name, std::filesystem::read_symlink("/proc/self/exe").wstring());
}

TEST(MappedFileName, AnonymousMemoryIsAnNtStatus) {
    const auto heap = std::make_unique<int>(5);
    EXPECT_EQ(query_mapped_file_name(heap.get()).error(), make_ntstatus_error(platform::STATUS_INVALID_ADDRESS));
}

int overflow_calls = 0;
platform::NTSTATUS always_overflow(int, const void*, std::uint32_t, void*, std::size_t, std::size_t*) {
    ++overflow_calls;
    return platform::STATUS_BUFFER_OVERFLOW;
}

TEST(MappedFileName, GrowthStopsAtTheLongestPath) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtQueryVirtualMemory>(&always_overflow);
    overflow_calls = 0;
    EXPECT_EQ(query_mapped_file_name(&overflow_calls).error(), make_generic_error(std::errc::value_too_large));
    EXPECT_LT(overflow_calls, 20);
}

TEST(JoinStrings, JoinsInOrder) {
    EXPECT_EQ(join_strings({L"C:\\", L"dir", L"\\", L"file"}), L"C:\\dir\\file");
    EXPECT_EQ(join_strings(std::initializer_list<std::wstring_view>{}), L"");
    const std::vector<std::wstring> parts = {L"a", L"", L"bc"};
    EXPECT_EQ(join_strings(parts), L"abc");
}

TEST(IsWin32Error, NeedsValueAndCategory) {
    EXPECT_TRUE(is_win32_error(make_win32_error(5), 5));
    EXPECT_FALSE(is_win32_error(make_win32_error(5), 2));
    EXPECT_FALSE(is_win32_error(make_ntstatus_error(std::int32_t{5}), 5));
    EXPECT_FALSE(is_win32_error(std::error_code(5, std::system_category()), 5));
}

}  // namespace
}  // namespace core_tech::v1

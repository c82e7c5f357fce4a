#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "core_tech/error_category.h"
#include "core_tech/process_telemetry_info.h"
#include "platform/commandline/CommandLine.h"
#include "platform/core/UniqueFd.h"
#include "platform/identity/Identity.h"
#include "platform/native/KernelObject.h"
#include "platform/native/ProcessTelemetry.h"
#include "platform/process/Process.h"
#include "platform/testing/LoadedProgram.h"
#include "platform/text/TextEncoding.h"

namespace core_tech::v1 {
namespace {

constexpr std::uint64_t units_per_second = 10'000'000;
constexpr std::uint64_t unix_epoch_as_filetime = 116'444'736'000'000'000ull;

// Counts the system calls and the sizes they were made with, passing them on to the platform.
struct counting_query {
    static inline std::vector<std::uint32_t> sizes;
    static platform::NTSTATUS call(int process, std::uint32_t information_class, void* information,
                                   std::uint32_t length, std::uint32_t* return_length) {
        sizes.push_back(length);
        return platform::NtQueryInformationProcess(process, information_class, information, length, return_length);
    }
};

class scoped_query {
public:
    explicit scoped_query(detail::process_information_query query) {
        detail::exchange_process_information_query(query);
    }
    ~scoped_query() { detail::exchange_process_information_query(nullptr); }
    scoped_query(const scoped_query&) = delete;
    scoped_query& operator=(const scoped_query&) = delete;
};

std::wstring own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::wstring> arguments;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\0', start);
        if (end == std::string::npos) end = content.size();
        arguments.push_back(platform::Utf8ToWide(content.substr(start, end - start)));
        start = end + 1;
    }
    return platform::JoinCommandLine(arguments);
}

std::vector<std::uint8_t> sid_bytes(const void* sid) {
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return {bytes, bytes + platform::kSidHeaderSize + 4u * bytes[1]};
}

// A shell that waits for a line on its stdin, started with one long argument; it ends when the pipe closes.
class waiting_child {
public:
    explicit waiting_child(const std::string& argument) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) return;
        read_end_ = platform::UniqueFd(ends[0]);
        write_end_ = platform::UniqueFd(ends[1]);
        platform::ProcessOptions options;
        options.arguments = {"-c", "read line", "sh", argument};
        options.stdinFd = read_end_.Get();
        std::error_code error;
        process_ = platform::Process::Start("/bin/sh", options, error);
        if (process_.IsValid()) {
            EXPECT_TRUE(platform::testing::WaitForLoadedProgram(process_.Id()));
        }
    }
    ~waiting_child() { finish(); }
    waiting_child(const waiting_child&) = delete;
    waiting_child& operator=(const waiting_child&) = delete;

    platform::Process& process() { return process_; }
    void finish() {
        write_end_.Reset();
        if (process_.IsValid()) process_.Wait(std::chrono::seconds(30));
    }

private:
    platform::UniqueFd read_end_;
    platform::UniqueFd write_end_;
    platform::Process process_;
};

TEST(process_telemetry_info, own_process_fields_match_the_system) {
    counting_query::sizes.clear();
    const scoped_query query(&counting_query::call);
    auto info = query_process_telemetry_info(platform::kCurrentProcessHandle);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(counting_query::sizes, std::vector<std::uint32_t>{1024}) << "a short record fits the first buffer";
    EXPECT_EQ(info->process_id, static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(info->user_sid, nullptr);
    EXPECT_EQ(sid_bytes(info->user_sid), platform::UnixUserSid(::geteuid()));
    EXPECT_EQ(info->image_path, std::filesystem::read_symlink("/proc/self/exe").wstring());
    EXPECT_EQ(info->command_line, own_command_line());
    EXPECT_TRUE(info->package_name.empty());
    EXPECT_TRUE(info->relative_app_name.empty());
    EXPECT_EQ(info->boot_id, 0u);
    EXPECT_EQ(info->image_checksum, 0u);
    EXPECT_EQ(info->image_time_date_stamp, 0u);
    EXPECT_EQ(info->create_interrupt_time, info->create_unbiased_interrupt_time);
    // Started before now, and not before boot.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 2;
    const std::uint64_t now_filetime = unix_epoch_as_filetime + static_cast<std::uint64_t>(now_seconds) * units_per_second;
    EXPECT_LE(info->create_time, now_filetime);
    EXPECT_GE(info->create_time, unix_epoch_as_filetime + info->create_interrupt_time);
}

TEST(process_telemetry_info, long_command_line_takes_a_second_call_with_the_reported_size) {
    const std::string long_argument(3000, 'x');
    waiting_child child(long_argument + " tail");
    ASSERT_TRUE(child.process().IsValid());

    counting_query::sizes.clear();
    const scoped_query query(&counting_query::call);
    auto info = query_process_telemetry_info(child.process().PidFd());
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(counting_query::sizes.size(), 2u);
    EXPECT_EQ(counting_query::sizes[0], 1024u);
    EXPECT_GT(counting_query::sizes[1], 1024u);

    EXPECT_EQ(info->process_id, child.process().Id());
    EXPECT_EQ(info->command_line,
              platform::JoinCommandLine({L"/bin/sh", L"-c", L"read line", L"sh",
                                         platform::Utf8ToWide(long_argument + " tail")}));
    EXPECT_FALSE(info->image_path.empty());
    EXPECT_EQ(sid_bytes(info->user_sid), platform::UnixUserSid(::geteuid()));

    // Moving hands the block over: the views stay valid in the new owner and the old one is left empty.
    const std::wstring expected(info->command_line);
    process_telemetry_info moved = std::move(*info);
    EXPECT_EQ(moved.command_line, expected);
    EXPECT_NE(moved.user_sid, nullptr);
}

TEST(process_telemetry_info, moved_from_record_is_empty) {
    auto info = query_process_telemetry_info(platform::kCurrentProcessHandle);
    ASSERT_TRUE(info) << info.error().message();
    process_telemetry_info target;
    target = std::move(*info);
    EXPECT_FALSE(target.command_line.empty());
    EXPECT_TRUE(info->command_line.empty());
    EXPECT_TRUE(info->image_path.empty());
    EXPECT_EQ(info->user_sid, nullptr);
}

struct bad_handle_case {
    const char* name;
    int (*make)(std::vector<platform::UniqueFd>& keep);
    platform::NTSTATUS status;
};

const bad_handle_case bad_handle_cases[] = {
    {"negative", [](std::vector<platform::UniqueFd>&) { return -7; }, platform::STATUS_INVALID_HANDLE},
    {"closed_descriptor",
     [](std::vector<platform::UniqueFd>&) {
         int ends[2] = {-1, -1};
         if (::pipe(ends) != 0) return -7;
         ::close(ends[0]);
         ::close(ends[1]);
         return ends[0];
     },
     platform::STATUS_INVALID_HANDLE},
    {"pipe_not_process",
     [](std::vector<platform::UniqueFd>& keep) {
         int ends[2] = {-1, -1};
         if (::pipe(ends) != 0) return -7;
         keep.emplace_back(ends[0]);
         keep.emplace_back(ends[1]);
         return ends[0];
     },
     platform::STATUS_INVALID_HANDLE},
};

class process_telemetry_bad_handle : public ::testing::TestWithParam<bad_handle_case> {};

TEST_P(process_telemetry_bad_handle, fails_with_the_status_and_one_call) {
    std::vector<platform::UniqueFd> keep;
    const int handle = GetParam().make(keep);
    counting_query::sizes.clear();
    const scoped_query query(&counting_query::call);
    const auto info = query_process_telemetry_info(handle);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), make_ntstatus_error(GetParam().status));
    EXPECT_EQ(counting_query::sizes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(handles, process_telemetry_bad_handle, ::testing::ValuesIn(bad_handle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(process_telemetry_info, ended_process_fails_cleanly) {
    waiting_child child("short");
    ASSERT_TRUE(child.process().IsValid());
    child.finish();
    const auto info = query_process_telemetry_info(child.process().PidFd());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), make_ntstatus_error(platform::STATUS_PROCESS_IS_TERMINATING));
}

// A system that fails without asking for more room, or asks for no more than it was given, is not called again.
struct failing_query {
    static inline std::atomic<int> calls{0};
    static inline std::uint32_t reported = 0;
    static platform::NTSTATUS call(int, std::uint32_t, void*, std::uint32_t, std::uint32_t* return_length) {
        ++calls;
        *return_length = reported;
        return platform::STATUS_BUFFER_TOO_SMALL;
    }
};

TEST(process_telemetry_info, failure_without_a_larger_size_is_returned_not_retried) {
    for (const std::uint32_t reported : {0u, 512u, 1024u}) {
        failing_query::calls = 0;
        failing_query::reported = reported;
        const scoped_query query(&failing_query::call);
        const auto info = query_process_telemetry_info(platform::kCurrentProcessHandle);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), make_ntstatus_error(platform::STATUS_BUFFER_TOO_SMALL)) << reported;
        EXPECT_EQ(failing_query::calls.load(), 1) << reported;
    }
}

TEST(process_telemetry_platform, reports_the_needed_size_and_rejects_other_classes) {
    alignas(8) std::byte small[sizeof(platform::ProcessTelemetryIdInformationRecord)] = {};
    std::uint32_t needed = 0;
    EXPECT_EQ(platform::NtQueryInformationProcess(platform::kCurrentProcessHandle,
                                                  platform::ProcessTelemetryIdInformation, small, sizeof(small),
                                                  &needed),
              platform::STATUS_BUFFER_TOO_SMALL);
    EXPECT_GT(needed, sizeof(small));
    std::vector<std::uint64_t> room(needed / 8 + 1);
    std::uint32_t written = 0;
    ASSERT_EQ(platform::NtQueryInformationProcess(platform::kCurrentProcessHandle,
                                                  platform::ProcessTelemetryIdInformation, room.data(), needed,
                                                  &written),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(written, needed);
    EXPECT_EQ(platform::NtQueryInformationProcess(platform::kCurrentProcessHandle, 0, room.data(), needed, &written),
              platform::STATUS_INVALID_INFO_CLASS);
}

}  // namespace
}  // namespace core_tech::v1

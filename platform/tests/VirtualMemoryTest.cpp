/*
 * Drives VirtualAlloc, VirtualProtect and VirtualFree through one region's whole life, then a
 * child process that dies writing to a read-only page, then a table of failing calls. The
 * access-violation text and the stderr helper are picked by whether the build is
 * address-sanitized, so the death test reads the same either way. Each table case clears the last
 * error, runs its call and compares the code left behind.
 */
#include "platform/core/LastError.h"
#include "platform/core/VirtualMemory.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace platform {
namespace {

// A write to a read-only page: SIGSEGV, or under the address sanitizer its report and exit status.
bool DiedOfAccessViolation(int status) {
    // The second half takes any nonzero exit; in a sanitizer build the report text matched on
    // stderr ties that exit to a bad write.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kAccessViolationText = "SEGV(.|\n)*WRITE memory access";
// The expected report must reach the dying child's stderr, where it is matched, also when a run sends reports to files.
void SendSanitizerReportToStderr() { __sanitizer_set_report_path("stderr"); }
#else
constexpr const char* kAccessViolationText = "";
void SendSanitizerReportToStderr() {}
#endif

TEST(VirtualMemory, AllocateWriteProtectFree) {
    auto* region = static_cast<unsigned char*>(VirtualAlloc(nullptr, 100, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % ::sysconf(_SC_PAGESIZE), 0u);
    EXPECT_EQ(region[99], 0) << "fresh regions are zeroed";
    std::memset(region, 0xAB, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));  // the whole page is usable
    // Starts at 99 so that the 0 checked below must have been written by the call.
    DWORD old = 99;
    EXPECT_TRUE(VirtualProtect(region, 1, PAGE_READONLY, &old));
    EXPECT_EQ(old, 0u) << "the old protection is not tracked";
    EXPECT_EQ(region[0], 0xAB) << "still readable";
    // The size has to be 0 with MEM_RELEASE; a size of 1 is refused, as the free_with_size case
    // shows.
    EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

TEST(VirtualMemoryDeathTest, WritingAReadOnlyPageCrashes) {
    // The threadsafe style runs the test binary again for the child, so the allocation and
    // protection below happen there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* region = static_cast<unsigned char*>(VirtualAlloc(nullptr, 1, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(VirtualProtect(region, 1, PAGE_READONLY, nullptr));
    // The volatile target keeps the compiler from dropping a store whose value is never read.
    EXPECT_EXIT(
        {
            SendSanitizerReportToStderr();
            volatile unsigned char* target = region;
            *target = 1;
        },
        DiedOfAccessViolation, kAccessViolationText);
    EXPECT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
}

struct FailureCase {
    const char* label;
    bool (*call)();
    DWORD error;
};

TEST(VirtualMemory, FailuresSetTheLastError) {
    // Static, so the lambdas can use it without a capture; one with captures would not convert to
    // the plain function pointer in FailureCase.
    static unsigned char notARegion[16];
    const FailureCase cases[] = {
        {"free_unknown_address", [] { return VirtualFree(notARegion, 0, MEM_RELEASE); },
         static_cast<DWORD>(ERROR_INVALID_ADDRESS)},
        {"free_with_size",
         [] {
             void* region = VirtualAlloc(nullptr, 1, MEM_COMMIT, PAGE_READWRITE);
             const bool freed = VirtualFree(region, 1, MEM_RELEASE);
             // The refused call left the region allocated, so it is released here. This release
             // must not change the last error, which the loop reads after the lambda returns.
             VirtualFree(region, 0, MEM_RELEASE);
             return freed;
         },
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"allocate_zero", [] { return VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE) != nullptr; },
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"allocate_placed", [] { return VirtualAlloc(notARegion, 1, MEM_COMMIT, PAGE_READWRITE) != nullptr; },
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {"protect_unknown_flags", [] { return VirtualProtect(notARegion, 1, 0x40, nullptr); },
         static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
    };
    for (const FailureCase& c : cases) {
        // Without the reset, a code left by the previous case could pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.label;
        EXPECT_EQ(GetLastError(), c.error) << c.label;
    }
}

}  // namespace
}  // namespace platform

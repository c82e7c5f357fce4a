/*
 * Checks thread identity and thread descriptions against what the kernel reports. A description is
 * kept whole for its own thread while the kernel gets a prefix of at most 15 bytes, so the tests
 * read both sides. Tests that set a name do so on a fresh thread, which is joined before its
 * results are used. The last two tests read the description through the information query, with
 * its record, sizes and status codes.
 */
#include "platform/core/Thread.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

// The kernel's name of the calling thread, as other tools see it.
std::string KernelNameOfThisThread() {
    // The path names the thread's own id, since /proc/self/comm would give the name of the main
    // thread. getline drops the newline the kernel appends.
    std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Runs the body on a fresh thread so that the test program's own thread keeps its name.
template <typename Body>
void OnFreshThread(Body body) {
    // Joining before returning lets bodies capture the caller's locals by reference. An ASSERT
    // that fails inside a body leaves only that body, not the test.
    std::thread thread(body);
    thread.join();
}

TEST(Thread, CurrentThreadIdIsTheKernelId) {
    EXPECT_EQ(GetCurrentThreadId(), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    std::uint32_t other = 0;
    OnFreshThread([&] { other = GetCurrentThreadId(); });
    // The other thread has ended, but its id cannot equal that of the caller, which was alive all
    // along.
    EXPECT_NE(other, GetCurrentThreadId());
}

TEST(Thread, ThreadBlocksDifferPerThread) {
    const void* mine = CurrentThreadBlock();
    const void* theirs = nullptr;
    OnFreshThread([&] { theirs = CurrentThreadBlock(); });
    EXPECT_NE(mine, nullptr);
    // Only the addresses are compared; the other thread is gone, so its block must not be read
    // here.
    EXPECT_NE(mine, theirs);
}

struct DescriptionCase {
    const char* label;
    const wchar_t* description;
    const char* kernelName;  // what the kernel keeps: at most 15 bytes, never a split character
};

class ThreadDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ThreadDescription, KeepsTheWholeTextAndGivesTheKernelAPrefix) {
    const DescriptionCase& c = GetParam();
    OnFreshThread([&] {
        ASSERT_EQ(SetCurrentThreadDescription(c.description), S_OK);
        EXPECT_EQ(GetCurrentThreadDescription(), c.description);
        EXPECT_EQ(KernelNameOfThisThread(), c.kernelName);
    });
}

// The kernel's limit is 16 bytes with the terminator. "fw: task_mgr_01" fills the 15 exactly,
// while "etw: start session" has 18 and loses its last three.
INSTANTIATE_TEST_SUITE_P(
    Names, ThreadDescription,
    ::testing::Values(DescriptionCase{"short", L"etw: prune", "etw: prune"},
                      DescriptionCase{"exactly_fifteen", L"fw: task_mgr_01", "fw: task_mgr_01"},
                      DescriptionCase{"long", L"etw: start session", "etw: start sess"},
                      // "worker_ äöü" is 14 bytes; the next "ü" would end at byte 16, so it is left out whole.
                      DescriptionCase{"non_ascii_cut_on_a_boundary", L"worker_ \u00E4\u00F6\u00FC\u00FC\u00FC",
                                      "worker_ \xC3\xA4\xC3\xB6\xC3\xBC"},
                      DescriptionCase{"empty", L"", ""}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.label); });

// After the description is set, the kernel holds "a long descript". A direct prctl replaces that,
// and the getter must then give the new kernel name instead of the longer text stored earlier.
TEST(Thread, RenamingBehindOurBackWins) {
    OnFreshThread([] {
        ASSERT_EQ(SetCurrentThreadDescription(L"a long description text"), S_OK);
        ::prctl(PR_SET_NAME, "renamed", 0, 0, 0);
        EXPECT_EQ(GetCurrentThreadDescription(), L"renamed");
    });
}

TEST(Thread, DescriptionsArePerThread) {
    OnFreshThread([] {
        ASSERT_EQ(SetCurrentThreadDescription(L"first worker thread"), S_OK);
        // A new Linux thread inherits its creator's kernel name, here "first worker th", so the
        // inner thread may well see that prefix. Seeing the whole text would mean that the stored
        // description is shared.
        OnFreshThread([] { EXPECT_NE(GetCurrentThreadDescription(), L"first worker thread"); });
        EXPECT_EQ(GetCurrentThreadDescription(), L"first worker thread");
    });
}

TEST(Thread, RejectedDescriptions) {
    OnFreshThread([] {
        EXPECT_EQ(SetCurrentThreadDescription(nullptr), E_POINTER);
        // One character over the limit is refused, and the longest allowed text must come back
        // uncut, which pins the boundary from both sides.
        const std::wstring tooLong(kUnicodeStringMaxCharacters + 1, L'x');
        EXPECT_EQ(SetCurrentThreadDescription(tooLong.c_str()), HResultFromNt(STATUS_INVALID_PARAMETER));
        const std::wstring longest(kUnicodeStringMaxCharacters, L'y');
        EXPECT_EQ(SetCurrentThreadDescription(longest.c_str()), S_OK);
        EXPECT_EQ(GetCurrentThreadDescription(), longest);
    });
}

TEST(Thread, NameQueryReturnsTheRecordAndText) {
    OnFreshThread([] {
        ASSERT_EQ(SetCurrentThreadDescription(L"etw: compress \u00E4"), S_OK);
        // Aligned because the bytes are read below as a record that holds a pointer.
        alignas(8) unsigned char buffer[512];
        std::uint32_t returned = 0;
        ASSERT_EQ(QueryCurrentThreadInformation(ThreadNameInformationClass, buffer, sizeof(buffer), &returned),
                  STATUS_SUCCESS);
        const auto* info = reinterpret_cast<const ThreadNameInformation*>(buffer);
        // Length counts bytes, so it is divided by the size of a wide character. The text is taken
        // by length, without relying on a terminator.
        const std::wstring name(info->ThreadName.Buffer, info->ThreadName.Length / sizeof(wchar_t));
        EXPECT_EQ(name, L"etw: compress \u00E4");
        // The size covers the record and the text, with no terminator: 15 characters here, or 60
        // bytes of text where wchar_t has four.
        EXPECT_EQ(returned, sizeof(ThreadNameInformation) + name.size() * sizeof(wchar_t));
        // The text must start behind the record, as an overlap would overwrite the fields that
        // describe it.
        EXPECT_GE(reinterpret_cast<const unsigned char*>(info->ThreadName.Buffer),
                  buffer + sizeof(ThreadNameInformation));
    });
}

TEST(Thread, NameQueryStatuses) {
    OnFreshThread([] {
        ASSERT_EQ(SetCurrentThreadDescription(L"sixteen chars!!!"), S_OK);
        // The exact size for 16 characters. One byte less must fail but still report this size, so
        // that a caller can allocate it and ask again.
        const std::uint32_t needed = sizeof(ThreadNameInformation) + 16 * sizeof(wchar_t);
        alignas(8) unsigned char buffer[256];
        std::uint32_t returned = 0;
        EXPECT_EQ(QueryCurrentThreadInformation(ThreadNameInformationClass, buffer, needed - 1, &returned),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, needed);
        EXPECT_EQ(QueryCurrentThreadInformation(ThreadNameInformationClass, buffer, needed, &returned), STATUS_SUCCESS);
        // Four bytes cannot hold even the fixed record, which gets a different status from a
        // buffer that only lacks room for the text.
        EXPECT_EQ(QueryCurrentThreadInformation(ThreadNameInformationClass, buffer, 4, &returned),
                  STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(QueryCurrentThreadInformation(0, buffer, sizeof(buffer), &returned), STATUS_INVALID_INFO_CLASS);
        EXPECT_TRUE(NtError(STATUS_BUFFER_TOO_SMALL));
    });
}

}  // namespace
}  // namespace platform

/*
 * Checks how a process finds out about programs, modules and image files: notes in its own loaded
 * image, names turned into module paths, process handles, and bounded reads from a file. Many of
 * the checks cover refusals, where both the result and the error code count. Tests that need files
 * or system folders work below a temporary machine root, and the handle test drives a child
 * program through its standard input.
 */
#include "platform/core/ExecutableImage.h"
#include "platform/core/LastError.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/loading/ImageFile.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/native/ProcessQuery.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"

#include "ProcessTestPrograms.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <poll.h>

namespace platform {
namespace {

using testing::TestPipe;
using testing::TestProgram;

TEST(LoadedImageNote, TheProgramsOwnNotesAreFoundInMemory) {
    LoadedImageNote note;
    ASSERT_TRUE(FindLoadedImageNote(nullptr, "QDX", 1, note));
    const std::string_view text(reinterpret_cast<const char*>(note.data), note.size);
    // The length is given because the text holds a NUL: 14 letters and the NUL make 15, while a
    // plain literal would be cut at the NUL. Matching the NUL too keeps a longer name that starts
    // alike from passing.
    EXPECT_NE(text.find(std::string_view("ProductVersion\0", 15)), std::string_view::npos);
    // The same through an address inside the program; another type or owner is not it.
    LoadedImageNote again;
    ASSERT_TRUE(FindLoadedImageNote(reinterpret_cast<const void*>(&CurrentProcessId), "QDX", 1, again));
    EXPECT_EQ(again.data, note.data);
    EXPECT_FALSE(FindLoadedImageNote(nullptr, "QDX", 2, note));
    // "QD" is the start of the real owner "QDX", so a comparison of the prefix alone would fail
    // here.
    EXPECT_FALSE(FindLoadedImageNote(nullptr, "QD", 1, note));
}

TEST(ModuleNames, BareNamesLiveInTheSystemFolderOnly) {
    platform::testing::TestMachineRoot machine;
    DWORD error = 0;
    EXPECT_EQ(ResolveModulePath(L"trust.so", error), MachinePath(MachinePlace::System32) / "trust.so");
    EXPECT_EQ(error, 0u);
    // An absolute path is kept outside the system folder, with ".." resolved.
    EXPECT_EQ(ResolveModulePath(L"/opt/x/../lib.so", error), std::filesystem::path("/opt/lib.so"));
    // A relative name with a folder part is refused, with either kind of slash, and so are the dot
    // names and the empty name.
    for (const wchar_t* refused : {L"", L"sub/lib.so", L"sub\\lib.so", L"./lib.so", L"..", L"."}) {
        EXPECT_TRUE(ResolveModulePath(refused, error).empty());
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(ModuleNames, TheProgramsLoaderRecordIsItsPath) {
    wchar_t buffer[4096];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::filesystem::path(std::wstring(buffer, length)), CurrentExecutablePath());
    // Room for three characters and the terminator: the path is cut, the return value is the
    // buffer size instead of a length, and the last error tells the cut from a fit.
    wchar_t small[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], L'\0');
}

TEST(OpenProcess, HandlesFollowTheProcessTheyWereOpenedFor) {
    TestPipe input;
    ProcessOptions options;
    // The child ends with code 0 once its input ends, so the test decides when that happens by
    // closing the write end.
    options.arguments = {"--after-stdin", "0"};
    options.stdinFd = input.read.Get();
    std::error_code error;
    Process child = Process::Start(TestProgram("exit_with_code"), options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    input.read.Reset();

    UniqueFd handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, child.Id()));
    ASSERT_TRUE(handle.IsValid()) << GetLastError();
    pollfd waiting{handle.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);  // still running
    input.write.Reset();
    EXPECT_EQ(child.Wait().exitCode, 0);
    // The child has already been waited for, so its id may be free again; the handle still stands
    // for the process that ended.
    EXPECT_EQ(::poll(&waiting, 1, 10000), 1);  // its end is seen through the handle
}

TEST(OpenProcess, InheritanceFollowsTheFlag) {
    for (const bool inherit : {false, true}) {
        UniqueFd handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, inherit, CurrentProcessId()));
        ASSERT_TRUE(handle.IsValid());
        // An inheritable handle is one without the close-on-exec flag.
        EXPECT_EQ((::fcntl(handle.Get(), F_GETFD) & FD_CLOEXEC) == 0, inherit);
    }
}

TEST(OpenProcess, NoSuchProcessIsAnInvalidParameter) {
    // The ids are zero, one above what Linux hands out, and one that turns negative as a signed
    // 32-bit process id.
    for (const DWORD id : {0u, 0x7FFFFFF0u, 0x80000000u}) {
        // Cleared so that the code checked below must come from this call.
        SetLastError(0);
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, id), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << id;
    }
}

TEST(ImageFile, ReadsOnlyInsideTheFile) {
    platform::testing::TestMachineRoot machine;
    const auto path = machine.Path() / "image.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";
    ImageFile file;
    ASSERT_TRUE(file.Open(path));
    EXPECT_EQ(file.Size(), 10u);
    char buffer[10] = {};
    ASSERT_TRUE(file.ReadAt(6, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // 7 + 4 is 11, one past the ten bytes of the file.
    EXPECT_FALSE(file.ReadAt(7, buffer, 4));
    // This offset plus 2 wraps round to 1, so a check on the plain sum would let it through.
    EXPECT_FALSE(file.ReadAt(~0ull, buffer, 2));
    // Reading nothing exactly at the end is allowed.
    EXPECT_TRUE(file.ReadAt(10, buffer, 0));

    struct failure {
        std::filesystem::path path;
        DWORD error;
    };
    // The second path goes through a regular file as if it were a folder, which gives a different
    // error from a missing name. The third is a folder, which cannot be opened as an image.
    for (const failure& f : {failure{machine.Path() / "absent", static_cast<DWORD>(ERROR_FILE_NOT_FOUND)},
                             failure{path / "below", static_cast<DWORD>(ERROR_PATH_NOT_FOUND)},
                             failure{machine.Path(), static_cast<DWORD>(ERROR_ACCESS_DENIED)},
                             failure{"", static_cast<DWORD>(ERROR_INVALID_PARAMETER)}}) {
        ImageFile other;
        EXPECT_FALSE(other.Open(f.path));
        EXPECT_EQ(GetLastError(), f.error) << f.path;
        EXPECT_FALSE(other.IsOpen());
    }
}

}  // namespace
}  // namespace platform

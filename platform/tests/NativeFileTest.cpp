/*
 * Exercises Win32 and NT style calls that work on plain file descriptors: opening, deleting and
 * querying files, then reading token groups and counting COM initialisations. Win32 calls report
 * failure through the last error, which several tests set to 0 first so that an old code can't be
 * mistaken for a new one; the Nt calls return their status directly. OpenForDelete supplies the
 * descriptor for the deletion and name query tests, and UniqueFd owns it there.
 */
#include "platform/core/LastError.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/ComApartment.h"
#include "platform/native/KernelObject.h"
#include "platform/native/NativeFile.h"
#include "platform/native/ProcessQuery.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// One way to write a path, with the error its opening should set.
struct create_case {
    const char* label;
    std::wstring suffix;  // appended to the machine root
    bool prefixed;        // behind "\\?\"
    DWORD expected_error; // 0: opens
};

class CreateFileForms : public ::testing::TestWithParam<create_case> {};

TEST_P(CreateFileForms, OpensOrNamesTheWin32Error) {
    testing::TestMachineRoot root;
    fs::create_directories(root.Path() / "dir");
    std::ofstream(root.Path() / "dir" / "file.txt") << "x";
    std::wstring path = root.Path().wstring() + GetParam().suffix;
    if (GetParam().prefixed) path = L"\\\\?\\" + path;
    SetLastError(0);
    // Win32 opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, which the "folder" case depends
    // on. A failed open shows as a negative descriptor.
    UniqueFd fd(CreateFileW(path.c_str(), FILE_READ_DATA, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, -1));
    if (GetParam().expected_error == 0) {
        EXPECT_GE(fd.Get(), 0) << GetLastError();
    } else {
        EXPECT_LT(fd.Get(), 0);
        EXPECT_EQ(GetLastError(), GetParam().expected_error);
    }
}

// The two missing cases differ in what is absent: the last part of the path gives
// ERROR_FILE_NOT_FOUND, a folder on the way to it ERROR_PATH_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFileForms,
    ::testing::Values(create_case{"plain", L"/dir/file.txt", false, 0},
                      create_case{"backslashes", L"\\dir\\file.txt", false, 0},
                      create_case{"long_prefix", L"/dir/file.txt", true, 0},
                      create_case{"folder", L"/dir", false, 0},
                      create_case{"missing_file", L"/dir/none.txt", false, ERROR_FILE_NOT_FOUND},
                      create_case{"missing_folder", L"/nodir/none.txt", false, ERROR_PATH_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CreateFileW, NetworkPathsAreNotFound) {
    SetLastError(0);
    EXPECT_LT(CreateFileW(L"\\\\server\\share\\x", FILE_READ_DATA, 7, nullptr, OPEN_EXISTING, 0, -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Asks for DELETE access and nothing else, which the granted access check in the name query test
// relies on. The caller owns the returned descriptor, negative on failure.
int OpenForDelete(const fs::path& path) {
    const std::wstring text = path.wstring();
    return CreateFileW(text.c_str(), DELETE, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, -1);
}

TEST(Disposition, ReadOnlyNeedsTheIgnoreFlag) {
    testing::TestMachineRoot root;
    const fs::path file = root.Path() / "ro.txt";
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0444);
    UniqueFd fd(OpenForDelete(file));
    ASSERT_GE(fd.Get(), 0);
    IoStatusBlock io;
    // The refused attempt must leave both the file and the descriptor usable, as the second
    // attempt goes through the same fd with one more flag.
    std::uint32_t flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    EXPECT_EQ(NtSetInformationFile(fd.Get(), &io, &flags, sizeof(flags), FileDispositionInformationEx),
              STATUS_CANNOT_DELETE);
    EXPECT_TRUE(fs::exists(file));
    flags |= FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    EXPECT_EQ(NtSetInformationFile(fd.Get(), &io, &flags, sizeof(flags), FileDispositionInformationEx),
              STATUS_SUCCESS);
    // Checked while fd is still open, so the name has to go with the call itself and not when the
    // descriptor is closed.
    EXPECT_FALSE(fs::exists(file));
}

TEST(Disposition, ANameThatChangedHandsIsLeftAlone) {
    testing::TestMachineRoot root;
    const fs::path file = root.Path() / "swap.txt";
    std::ofstream(file) << "old";
    UniqueFd fd(OpenForDelete(file));
    ASSERT_GE(fd.Get(), 0);
    // From here on fd refers to the old file, which has no name any more, while the path leads to
    // a new one. Deleting simply by the remembered path would hit the wrong file; the call has to
    // succeed and leave the new file in place.
    fs::remove(file);
    std::ofstream(file) << "new";
    IoStatusBlock io;
    const std::uint32_t flags = FILE_DISPOSITION_FLAG_DELETE;
    EXPECT_EQ(NtSetInformationFile(fd.Get(), &io, &flags, sizeof(flags), FileDispositionInformationEx),
              STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(file));
}

// What an open reports it did, by disposition and by whether the file was there before.
TEST(Disposition, AnOpenSaysWhetherItOpenedCreatedOrOverwrote) {
    struct Case {
        const char* label;
        std::uint32_t disposition;
        bool existed;
        NTSTATUS status;
        // Compared only when the open succeeds; the failing cases carry 0 as a filler.
        std::uintptr_t information;
    };
    const Case cases[] = {
        {"open an existing file", FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED},
        {"open a missing file", FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"create a missing file", FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED},
        {"create an existing file", FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0},
        {"open-if an existing file", FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED},
        {"open-if a missing file", FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED},
        {"overwrite an existing file", FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {"overwrite a missing file", FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"overwrite-if an existing file", FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {"overwrite-if a missing file", FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED},
    };
    testing::TestMachineRoot root;
    const UniqueFd folder(::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.IsValid());
    std::wstring name = L"file.txt";
    UnicodeString objectName;
    // Lengths count bytes, not characters, and leave out the terminator: the 8 characters of
    // file.txt take 32 bytes with a 4-byte wchar_t.
    objectName.Length = objectName.MaximumLength = static_cast<std::uint16_t>(name.size() * sizeof(wchar_t));
    objectName.Buffer = name.data();
    ObjectAttributes attributes;
    // The name is resolved relative to this folder. The attributes point to objectName, which
    // points into name, so all three have to live through the loop.
    attributes.RootDirectory = folder.Get();
    attributes.ObjectName = &objectName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts each case back to a missing file, whatever the case before it left; removing a file
        // that isn't there is no error.
        fs::remove(root.Path() / "file.txt");
        if (c.existed) std::ofstream(root.Path() / "file.txt") << "before";
        // With -1 as the start value, a failed open that leaves it untouched gives an invalid
        // UniqueFd.
        int handle = -1;
        IoStatusBlock io{};
        EXPECT_EQ(NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &io, nullptr, 0, 0, c.disposition,
                               0, nullptr, 0),
                  c.status);
        const UniqueFd opened(handle);
        EXPECT_EQ(opened.IsValid(), c.status == STATUS_SUCCESS);
        if (c.status == STATUS_SUCCESS) EXPECT_EQ(io.Information, c.information);
    }
}

TEST(NtQueryObject, NameTooLongForTheBufferSaysHowMuchIsNeeded) {
    testing::TestMachineRoot root;
    const fs::path file = root.Path() / "named.txt";
    std::ofstream(file) << "x";
    UniqueFd fd(OpenForDelete(file));
    std::uint32_t needed = 0;
    // Too small for any root: "/named.txt" alone takes 10 * 4 = 40 bytes. The alignment suits the
    // pointer inside UnicodeString.
    alignas(8) std::uint8_t small[32];
    EXPECT_EQ(NtQueryObject(fd.Get(), ObjectNameInformation, small, sizeof(small), &needed), STATUS_BUFFER_OVERFLOW);
    // Room for the header, the path and a terminating wide character. The path size is counted in
    // bytes, which equals the number of wide characters as long as the path is ASCII.
    EXPECT_EQ(needed, sizeof(UnicodeString) + (file.native().size() + 1) * sizeof(wchar_t));
    std::vector<std::uint8_t> enough(needed);
    ASSERT_EQ(NtQueryObject(fd.Get(), ObjectNameInformation, enough.data(), needed, nullptr), STATUS_SUCCESS);
    UnicodeString header;
    std::memcpy(static_cast<void*>(&header), enough.data(), sizeof(header));
    // Length is in bytes here too, hence the division.
    EXPECT_EQ(std::wstring(header.Buffer, header.Length / sizeof(wchar_t)), file.wstring());
    ObjectBasicInfo basic{};
    ASSERT_EQ(NtQueryObject(fd.Get(), ObjectBasicInformation, &basic, sizeof(basic), nullptr), STATUS_SUCCESS);
    // The granted access reflects what the open asked for: DELETE is there, reading is not.
    EXPECT_NE(basic.GrantedAccess & DELETE, 0u);
    EXPECT_EQ(basic.GrantedAccess & FILE_READ_DATA, 0u);
}

TEST(GetTokenInformation, SmallBufferGivesTheNeededSize) {
    const ProcessCredentials root{0, 0, {}};
    std::uint32_t needed = 0;
    // Too small on purpose: the failing call still fills in needed, which then sizes the second
    // buffer.
    std::uint8_t small[8];
    SetLastError(0);
    EXPECT_FALSE(GetTokenInformation(&root, TokenGroups, small, sizeof(small), &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> enough(needed);
    ASSERT_TRUE(GetTokenInformation(&root, TokenGroups, enough.data(), needed, &needed));
    TokenGroupsHeader header;
    std::memcpy(&header, enough.data(), sizeof(header));
    // Only a lower bound, so further groups don't break the test.
    EXPECT_GE(header.GroupCount, 4u);
}

TEST(ComApartment, ModesAndDepth) {
    // COM keeps its mode and count per thread, so a new thread starts from zero and leaves the
    // test runner's thread as it was.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // The S_FALSE call counts although the mode was already set, while the refused change of
        // mode does not: three calls, depth 2. Two CoUninitialize calls therefore balance it.
        EXPECT_EQ(ComApartmentDepth(), 2u);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(ComApartmentDepth(), 0u);
        // At depth 0 the thread is no longer tied to a mode, so the one refused above is accepted
        // now.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

}  // namespace
}  // namespace platform

#include "core_tech/file_helpers.h"

#include "core_tech/error_category.h"
#include "core_tech/testing/dynamic_api_override.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;

class FileHelpers : public ::testing::Test {
protected:
    outcome<platform::UniqueFd> open_path(std::uint32_t access, const fs::path& path) {
        const std::wstring text = path.wstring();
        return open_file(access, text.data(), text.size());
    }
    fs::path make_file(const std::string& name, const std::string& content = "data") {
        const fs::path path = root_.Path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path;
    }
    platform::testing::TestMachineRoot root_;
};

TEST_F(FileHelpers, OpenFileTakesEveryPathForm) {
    const fs::path file = make_file("a/b.txt");
    const std::wstring plain = file.wstring();
    for (const std::wstring& path : {plain, L"\\\\?\\" + plain, L"\\??\\" + plain}) {
        auto opened = open_file(platform::FILE_READ_DATA, path.data(), path.size());
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        char byte = 0;
        EXPECT_EQ(::read(opened->Get(), &byte, 1), 1);
        EXPECT_EQ(byte, 'd');
    }
    const std::wstring missing = (root_.Path() / "none").wstring();
    EXPECT_EQ(open_file(platform::FILE_READ_DATA, missing.data(), missing.size()).error(),
              make_win32_error(platform::ERROR_FILE_NOT_FOUND));
    const std::wstring native_missing = L"\\??\\" + missing;
    EXPECT_EQ(open_file(platform::FILE_READ_DATA, native_missing.data(), native_missing.size()).error(),
              make_ntstatus_error(platform::STATUS_OBJECT_NAME_NOT_FOUND));
}

// A name the system cannot resolve (two links naming each other) and a path through a file read the same on the
// Win32 and the native form: the native status is the one whose system error the Win32 form gives, and both are the
// one table's.
TEST_F(FileHelpers, BothPathFormsGiveTheTablesAnswer) {
    const fs::path loop = root_.Path() / "loop";
    fs::create_symlink(root_.Path() / "back", loop);
    fs::create_symlink(loop, root_.Path() / "back");
    const fs::path through = make_file("file") / "x";
    struct Case {
        fs::path path;
        int error;
        std::initializer_list<platform::ErrnoMeanings> meanings;
    };
    for (const Case& c : {Case{loop, ELOOP, {}}, Case{through, ENOTDIR, {platform::errno_meaning::kPathThroughAFile}}}) {
        SCOPED_TRACE(c.path.string());
        const std::wstring plain = c.path.wstring();
        const std::wstring native = L"\\??\\" + plain;
        const std::error_code win32 = open_file(platform::FILE_READ_DATA, plain.data(), plain.size()).error();
        const std::error_code status = open_file(platform::FILE_READ_DATA, native.data(), native.size()).error();
        EXPECT_EQ(win32, make_win32_error(platform::Win32ErrorFromErrno(c.error, c.meanings)));
        EXPECT_EQ(status, make_ntstatus_error(platform::NtStatusFromErrno(c.error, c.meanings)));
        EXPECT_EQ(platform::NtStatusToWin32Error(status.value()), static_cast<platform::DWORD>(win32.value()));
    }
}

TEST_F(FileHelpers, NtOpenPathRefusesNamesTheCountCannotHold) {
    const std::wstring huge = L"\\??\\/" + std::wstring(20000, L'x');
    EXPECT_EQ(nt_open_path(platform::FILE_READ_DATA, huge).error(), make_generic_error(std::errc::value_too_large));
}

TEST_F(FileHelpers, NtCreateFileReportsStatusAndInformation) {
    const fs::path path = root_.Path() / "created.txt";
    const std::wstring native = L"\\??\\" + path.wstring();
    platform::UnicodeString name;
    name.Length = name.MaximumLength = static_cast<std::uint16_t>(native.size() * sizeof(wchar_t));
    name.Buffer = const_cast<wchar_t*>(native.data());
    std::uintptr_t information = 99;
    std::error_code status;
    nt_create_params params;
    params.desired_access = platform::FILE_WRITE_DATA | platform::SYNCHRONIZE;
    params.create_disposition = platform::FILE_CREATE;
    params.information = &information;
    params.status = &status;
    ASSERT_TRUE(nt_create_file(name, params).has_value());
    EXPECT_EQ(information, platform::FILE_CREATED);
    EXPECT_EQ(status.value(), 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(nt_create_file(name, params).error(), make_ntstatus_error(platform::STATUS_OBJECT_NAME_COLLISION));
    EXPECT_EQ(status, make_ntstatus_error(platform::STATUS_OBJECT_NAME_COLLISION));
}

TEST_F(FileHelpers, ReopenGivesOtherAccessToTheSameFile) {
    const fs::path file = make_file("r.txt", "xyz");
    auto attributes_only = open_path(platform::FILE_READ_ATTRIBUTES, file);
    ASSERT_TRUE(attributes_only.has_value());
    auto readable = reopen_file(attributes_only->Get(), platform::FILE_READ_DATA);
    ASSERT_TRUE(readable.has_value()) << readable.error().message();
    char text[3] = {};
    EXPECT_EQ(::read(readable->Get(), text, 3), 3);
    EXPECT_EQ(std::string(text, 3), "xyz");
}

struct long_case {
    std::wstring path;
    std::optional<std::wstring> expected;
};

TEST(ToLongPath, Table) {
    const long_case cases[] = {
        {L"C:\\x", L"\\\\?\\C:\\x"},
        {L"\\\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\x"},
        {L"/var/lib", L"\\\\?\\/var/lib"},
        {L"\\\\?\\C:\\x", std::nullopt},
        {L"", std::nullopt},
    };
    for (const long_case& c : cases) EXPECT_EQ(to_long_path(c.path), c.expected) << std::string(c.path.begin(), c.path.end());
}

TEST(RemovePathPrefix, Table) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"\\\\?\\C:\\x", L"C:\\x"},
        {L"\\??\\C:\\x", L"C:\\x"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\server\\share"},
        {L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
        {L"C:\\x", L"C:\\x"},
        {L"\\\\?\\", L""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(remove_path_prefix(input), expected);
}

TEST_F(FileHelpers, FileExistsSaysFalseForMissingFolders) {
    const fs::path file = make_file("here.txt");
    EXPECT_TRUE(*file_exists(file.wstring()));
    EXPECT_FALSE(*file_exists((root_.Path() / "gone.txt").wstring()));
    const auto missing_folder = file_exists((root_.Path() / "no/folder/x").wstring());
    ASSERT_TRUE(missing_folder.has_value());
    EXPECT_FALSE(*missing_folder);
    const auto attributes = query_file_attributes(file.wstring());
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->EndOfFile, 4);
}

TEST_F(FileHelpers, DeletesReadOnlyFilesAndFolders) {
    const fs::path file = make_file("ro.txt");
    ::chmod(file.c_str(), 0444);
    EXPECT_FALSE(delete_file(file.wstring()));
    EXPECT_FALSE(fs::exists(file));
    const fs::path folder = root_.Path() / "empty";
    fs::create_directory(folder);
    EXPECT_FALSE(delete_file(folder.wstring()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(delete_file((root_.Path() / "never").wstring()), make_win32_error(platform::ERROR_FILE_NOT_FOUND));
}

TEST_F(FileHelpers, DeletingALinkLeavesItsTarget) {
    const fs::path target = make_file("target.txt");
    const fs::path link = root_.Path() / "link.txt";
    fs::create_symlink(target, link);
    EXPECT_FALSE(delete_file(link.wstring()));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(FileHelpers, ClearReadOnlyReportsWhetherItChangedAnything) {
    const fs::path file = make_file("c.txt");
    ::chmod(file.c_str(), 0444);
    auto handle = open_path(platform::FILE_READ_DATA, file);
    ASSERT_TRUE(handle.has_value());
    EXPECT_TRUE(*clear_read_only(handle->Get()));
    EXPECT_FALSE(*clear_read_only(handle->Get()));
    EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
}

// A file system without POSIX deletion: only flags 1 and the old class work; records each attempt.
std::vector<std::uint32_t> attempts;
platform::NTSTATUS set_without_posix(int handle, platform::IoStatusBlock* io, const void* information,
                                     std::uint32_t length, std::uint32_t information_class) {
    if (information_class == platform::FileDispositionInformationEx) {
        std::uint32_t flags = 0;
        std::memcpy(&flags, information, sizeof(flags));
        attempts.push_back(flags);
        if (flags != platform::FILE_DISPOSITION_FLAG_DELETE) return platform::STATUS_INVALID_PARAMETER;
    }
    return platform::NtSetInformationFile(handle, io, information, length, information_class);
}
platform::NTSTATUS set_without_extended(int handle, platform::IoStatusBlock* io, const void* information,
                                        std::uint32_t length, std::uint32_t information_class) {
    if (information_class == platform::FileDispositionInformationEx) {
        attempts.push_back(0);
        return platform::STATUS_INVALID_INFO_CLASS;
    }
    return platform::NtSetInformationFile(handle, io, information, length, information_class);
}
// A native call that meets `failing_errno` answers as the native layer does.
int failing_errno = 0;
platform::NTSTATUS set_failing(int, platform::IoStatusBlock*, const void*, std::uint32_t, std::uint32_t) {
    return platform::NtStatusFromErrno(failing_errno);
}
platform::NTSTATUS query_failing(int, platform::IoStatusBlock*, void*, std::uint32_t, std::uint32_t) {
    return platform::NtStatusFromErrno(failing_errno);
}
// Whatever Linux error a native call meets, the file helpers' Win32 error is the one table's for it.
TEST_F(FileHelpers, TheFileHelpersErrorIsTheTablesForEveryErrno) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtSetInformationFile>(&set_failing);
    table.set<detail::api_id::NtQueryInformationFile>(&query_failing);
    std::uint32_t information = 0;
    for (const platform::ErrnoTranslation& row : platform::ErrnoTable()) {
        SCOPED_TRACE(std::to_string(row.error));
        failing_errno = row.error;
        platform::SetLastError(0);
        EXPECT_FALSE(detail::set_file_information(0, platform::FileBasicInformation, &information, sizeof(information)));
        EXPECT_EQ(platform::GetLastError(), row.win32);
        EXPECT_EQ(platform::GetLastNtStatus(), row.status);
        platform::SetLastError(0);
        EXPECT_FALSE(detail::get_file_information(0, platform::FileModeInformation, &information, sizeof(information)));
        EXPECT_EQ(platform::GetLastError(), row.win32);
    }
}

TEST_F(FileHelpers, DeleteFallsBackWithoutPosixSemantics) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtSetInformationFile>(&set_without_posix);
    attempts.clear();
    const fs::path file = make_file("old-fs.txt");
    EXPECT_FALSE(delete_file(file.wstring()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{0x13, 0x3, 0x1}));
}

TEST_F(FileHelpers, DeleteUsesTheOldClassAndClearsReadOnly) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtSetInformationFile>(&set_without_extended);
    const fs::path file = make_file("oldest.txt");
    ::chmod(file.c_str(), 0444);
    EXPECT_FALSE(delete_file(file.wstring()));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileHelpers, FinalPathResolvesLinksAndGrowsTheBuffer) {
    const fs::path folder = root_.Path() / std::string(150, 'p') / std::string(150, 'q');
    fs::create_directories(folder);
    const fs::path file = folder / "f.txt";
    std::ofstream(file) << "x";
    const fs::path link = root_.Path() / "shortcut";
    fs::create_symlink(folder, link);
    const auto final_path = final_path_string((link / "f.txt").wstring());
    ASSERT_TRUE(final_path.has_value()) << final_path.error().message();
    EXPECT_EQ(*final_path, fs::canonical(file).wstring());
    hybrid_buffer<16, wchar_t> storage;
    auto buffer = make_generic_buffer(storage);
    const auto grown = final_path_by_name(false, buffer, final_path_kind::global_root, 0, file.wstring());
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(std::wstring(*grown), L"\\??\\GLOBALROOT" + fs::canonical(file).wstring());
    EXPECT_EQ(final_path_string((root_.Path() / "missing").wstring()).error(),
              make_win32_error(platform::ERROR_FILE_NOT_FOUND));
}

TEST_F(FileHelpers, FinalPathOfAPipeComesFromTheFallback) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::UniqueFd reader(ends[0]);
    platform::UniqueFd writer(ends[1]);
    hybrid_buffer<512, wchar_t> storage;
    auto buffer = make_generic_buffer(storage);
    const auto nt = final_path_by_handle(reader.Get(), buffer, final_path_kind::nt, 0);
    ASSERT_TRUE(nt.has_value()) << nt.error().message();
    EXPECT_EQ(std::wstring(*nt).rfind(L"pipe:[", 0), 0u);
    EXPECT_FALSE(final_path_string_of_handle(reader.Get()).has_value());
}

TEST_F(FileHelpers, PositionAndRewind) {
    const fs::path file = make_file("pos.txt", "0123456789");
    auto handle = open_path(platform::FILE_READ_DATA, file);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(*set_file_position(true, handle->Get(), -3), 7);
    EXPECT_EQ(*set_file_position(false, handle->Get(), 2), 2);
    EXPECT_FALSE(rewind_file(handle->Get()));
    char first = 0;
    EXPECT_EQ(::read(handle->Get(), &first, 1), 1);
    EXPECT_EQ(first, '0');
    EXPECT_EQ(set_file_position(false, -1, 0).error(), make_generic_error(std::errc::invalid_argument));
    EXPECT_EQ(rewind_file(-1), make_generic_error(std::errc::invalid_argument));
    EXPECT_EQ(set_file_position(false, handle->Get(), -5).error(), make_win32_error(platform::ERROR_INVALID_PARAMETER));
    const auto mode = query_file_mode(handle->Get());
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode & 0x30, platform::FILE_SYNCHRONOUS_IO_NONALERT);
}

// Version-2, 3 and 4 records and broken ones, answered by a fake control.
std::vector<std::uint8_t> usn_answer;
platform::NTSTATUS fake_usn(int, void*, void*, void*, platform::IoStatusBlock* io, std::uint32_t, const void*,
                            std::uint32_t, void* output, std::uint32_t output_length) {
    const std::size_t size = std::min<std::size_t>(usn_answer.size(), output_length);
    std::memcpy(output, usn_answer.data(), size);
    *io = platform::IoStatusBlock{platform::STATUS_SUCCESS, size};
    return platform::STATUS_SUCCESS;
}

std::vector<std::uint8_t> usn_record(std::uint16_t major, std::uint32_t length) {
    std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(length, 8), 0);
    std::memcpy(bytes.data(), &length, 4);
    std::memcpy(bytes.data() + 4, &major, 2);
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

struct usn_case {
    const char* label;
    std::vector<std::uint8_t> answer;
    std::error_code error;
    std::uint64_t version;
};

class ReadUsnRecord : public ::testing::TestWithParam<usn_case> {};

TEST_P(ReadUsnRecord, ParsesByVersion) {
    testing::scoped_dynamic_api_override table;
    table.set<detail::api_id::NtFsControlFile>(&fake_usn);
    usn_answer = GetParam().answer;
    const auto record = read_usn_record(0);
    if (GetParam().error) {
        EXPECT_EQ(record.error(), GetParam().error);
        return;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, GetParam().version);
    std::uint64_t id = 0;
    std::memcpy(&id, usn_answer.data() + 8, 8);
    EXPECT_EQ(record->file_id[0], id);
    if (record->version == 2) {
        EXPECT_EQ(record->file_id[1], 0u);
    }
    if (record->version == 4) {
        EXPECT_EQ(record->security_id, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUsnRecord,
    ::testing::Values(usn_case{"v2", usn_record(2, 64), {}, 2}, usn_case{"v3", usn_record(3, 80), {}, 3},
                      usn_case{"v4", usn_record(4, 80), {}, 4},
                      usn_case{"v2_short", usn_record(2, 63), make_generic_error(std::errc::bad_message), 0},
                      usn_case{"v3_short", usn_record(3, 79), make_generic_error(std::errc::bad_message), 0},
                      usn_case{"v5", usn_record(5, 80), make_generic_error(std::errc::wrong_protocol_type), 0},
                      usn_case{"tiny", std::vector<std::uint8_t>(7, 0), make_generic_error(std::errc::bad_message), 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseU16, Table) {
    const std::pair<const char*, std::error_code> failures[] = {
        {"65536", make_generic_error(std::errc::result_out_of_range)},
        {"99999999999999999999", make_generic_error(std::errc::result_out_of_range)},
        {"12a", make_generic_error(std::errc::bad_message)},
        {"", make_generic_error(std::errc::invalid_argument)},
        {"-1", make_generic_error(std::errc::invalid_argument)},
        {" 1", make_generic_error(std::errc::invalid_argument)},
        {"0x1", make_generic_error(std::errc::bad_message)},
    };
    EXPECT_EQ(*parse_u16("65535"), 65535);
    EXPECT_EQ(*parse_u16("0"), 0);
    EXPECT_EQ(*parse_u16("00042"), 42);
    for (const auto& [text, error] : failures) EXPECT_EQ(parse_u16(text).error(), error) << text;
}

TEST(ToUtf8, ConvertsAndSurvivesUnpairedSurrogates) {
    EXPECT_EQ(*to_utf8(L""), "");
    EXPECT_EQ(*to_utf8(L"a\u00e9\u4e2d"), "a\xC3\xA9\xE4\xB8\xAD");
    const wchar_t lone[] = {L'x', static_cast<wchar_t>(0xD800), L'y', 0};
    const auto converted = to_utf8(lone);
    ASSERT_TRUE(converted.has_value()) << converted.error().message();
    EXPECT_EQ(converted->front(), 'x');
    EXPECT_EQ(converted->back(), 'y');
}

TEST(GuidText, BracedUpperCase) {
    const platform::GUID guid{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
    wchar_t wide[38];
    char narrow[38];
    guid_to_wstring(guid, wide);
    guid_to_string(guid, narrow);
    EXPECT_EQ(std::wstring(wide, 38), L"{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}");
    EXPECT_EQ(std::string(narrow, 38), "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}");
}

}  // namespace
}  // namespace core_tech::v1

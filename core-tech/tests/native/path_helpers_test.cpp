#include "core_tech/path_helpers.h"

#include "core_tech/error_category.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/native/ComApartment.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace core_tech::v1 {
namespace {

namespace fs = std::filesystem;

struct prefix_case {
    std::wstring text;
    path_prefix expected;
};

TEST(GetPathPrefix, Table) {
    const prefix_case cases[] = {
        {L"\\\\?\\UNC\\server\\share", path_prefix::long_unc},
        {L"\\\\?\\C:\\dir", path_prefix::long_path},
        {L"\\\\?\\UNC", path_prefix::long_path},
        {L"\\\\?\\unc\\server\\share", path_prefix::long_path},
        {L"\\\\.\\pipe\\name", path_prefix::device},
        {L"\\??\\C:\\dir", path_prefix::nt_object},
        {L"\\\\server\\share", path_prefix::none},
        {L"C:\\dir", path_prefix::none},
        {L"\\\\?", path_prefix::none},
        {L"", path_prefix::none},
    };
    for (const prefix_case& c : cases) {
        EXPECT_EQ(get_path_prefix(c.text.data(), c.text.size()), c.expected)
            << std::string(c.text.begin(), c.text.end());
    }
}

std::optional<platform::GUID> find(const std::wstring& name) { return find_known_folder(name.data(), name.size()); }

TEST(KnownFolderNames, TableIsFilledAtStartUpInOrder) {
    EXPECT_STREQ(known_folder_names[0].name, "FOLDERID_AccountPictures");
    EXPECT_STREQ(known_folder_names[known_folder_count - 1].name, "FOLDERID_Windows");
    for (const known_folder_name& row : known_folder_names) {
        ASSERT_NE(row.name, nullptr);
        EXPECT_EQ(std::strncmp(row.name, "FOLDERID_", 9), 0) << row.name;
        EXPECT_FALSE(row.id == platform::GUID{}) << row.name;
    }
    EXPECT_EQ(find(L"FOLDERID_OneDrive"), find(L"FOLDERID_SkyDrive"));
}

TEST(FindKnownFolder, MatchesWholeNamesWithoutCase) {
    const platform::GUID program_data{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
    EXPECT_EQ(find(L"folderid_programdata"), program_data);
    EXPECT_EQ(find(L"FOLDERID_ProgramData"), program_data);
    EXPECT_FALSE(find(L"ProgramData").has_value());
    EXPECT_FALSE(find(L"FOLDERID_ProgramData ").has_value());
    EXPECT_FALSE(find(L"FOLDERID_Progr\u00e5mData").has_value());
    EXPECT_FALSE(find(L"").has_value());
}

TEST(KnownFolderPath, MachineFoldersComeFromTheLayout) {
    platform::testing::TestMachineRoot root;
    const fs::path program_data = platform::MachinePath(platform::MachinePlace::ProgramData);
    fs::create_directories(program_data);
    const auto path = get_known_folder_path(*find(L"FOLDERID_ProgramData"));
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, fs::canonical(program_data).wstring());
    // A folder that does not exist yet is still named, as the manager gives it.
    const auto missing = get_known_folder_path(*find(L"FOLDERID_ProgramFilesX86"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, platform::MachinePath(platform::MachinePlace::ProgramFilesX86).wstring());
    EXPECT_EQ(get_known_folder_path(*find(L"FOLDERID_RecycleBinFolder")).error(), make_win32_error(0x80070002u));
    EXPECT_EQ(platform::ComApartmentDepth(), 0u);
}

TEST(KnownFolderPath, ApartmentOfTheOtherModeIsKept) {
    platform::testing::TestMachineRoot root;
    std::thread([] {
        ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED), platform::S_OK);
        EXPECT_TRUE(get_known_folder_path(*find(L"FOLDERID_Windows")).has_value());
        EXPECT_EQ(platform::ComApartmentDepth(), 1u);
        platform::CoUninitialize();
        EXPECT_EQ(platform::ComApartmentDepth(), 0u);
    }).join();
}

TEST(KnownFolderPath, TokenSelectsTheUser) {
    platform::testing::TestMachineRoot root;
    const platform::ProcessCredentials nobody{65534, 65534, {}};
    const auto mine = get_known_folder_path(*find(L"FOLDERID_Profile"));
    const auto theirs = get_known_folder_path(*find(L"FOLDERID_Profile"), &nobody);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(*mine, platform::MachinePath(platform::MachinePlace::UserProfile).wstring());
    EXPECT_NE(*mine, *theirs);
    // The impersonation ends with the call.
    EXPECT_EQ(*get_known_folder_path(*find(L"FOLDERID_Profile")), *mine);
}

outcome<std::wstring> expand(platform::TokenHandle token, const std::wstring& text) {
    return expand_environment_strings(token, text.data(), text.size());
}

TEST(ExpandEnvironmentStrings, SystemVariablesOnlyWithoutAToken) {
    platform::testing::TestMachineRoot root;
    const std::wstring program_data = platform::MachinePath(platform::MachinePlace::ProgramData).wstring();
    EXPECT_EQ(*expand(nullptr, L"%PROGRAMDATA%"), program_data);  // longer than the input: the buffer grows
    EXPECT_EQ(*expand(nullptr, L"%programdata%\\x"), program_data + L"\\x");
    EXPECT_EQ(*expand(nullptr, L"%USERPROFILE%"), L"%USERPROFILE%");
    EXPECT_EQ(*expand(nullptr, L"%NOPE%%TEMP%"), L"%NOPE%" + platform::MachinePath(platform::MachinePlace::Temp).wstring());
    EXPECT_EQ(*expand(nullptr, L"50% off"), L"50% off");
    EXPECT_EQ(*expand(nullptr, L""), L"");
}

TEST(ExpandEnvironmentStrings, TokenAddsTheUsersFolders) {
    platform::testing::TestMachineRoot root;
    const platform::ProcessCredentials self = platform::ProcessCredentials{static_cast<std::uint32_t>(::geteuid()), 0, {}};
    EXPECT_EQ(*expand(&self, L"%LOCALAPPDATA%"), platform::MachinePath(platform::MachinePlace::LocalAppData).wstring());
}

TEST(SystemDirectory, EndsInASeparatorAndIsFinal) {
    platform::testing::TestMachineRoot root;
    const fs::path system = platform::MachinePath(platform::MachinePlace::System32);
    EXPECT_FALSE(get_system_directory().has_value());  // not there yet: nothing to resolve
    fs::create_directories(system);
    const auto folder = get_system_directory();
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_EQ(*folder, fs::canonical(system).wstring() + L"/");
    EXPECT_EQ(*get_syswow64_directory(), *folder);
}

TEST(NormalizePath, PrefixedTextIsKept) {
    const std::wstring prefixed = L"\\\\?\\C:\\x";
    EXPECT_EQ(*normalize_path(prefixed.data(), prefixed.size()), prefixed);
    const std::wstring missing = L"/definitely/not/here";
    EXPECT_EQ(normalize_path(missing.data(), missing.size()).error(), make_win32_error(platform::ERROR_PATH_NOT_FOUND));
}

TEST(TextRoutines, CopyAsciiToWide) {
    wchar_t four[4] = {L'?', L'?', L'?', L'?'};
    EXPECT_EQ(copy_ascii_to_wide(four, 4, "abcdef", 6), four);
    EXPECT_EQ(std::wstring(four, 4), std::wstring(L"abc\0", 4));
    wchar_t room[8];
    copy_ascii_to_wide(room, 8, "a\xC3\xA9", 3);
    EXPECT_EQ(std::wstring(room), L"a  ");
    EXPECT_STREQ(copy_ascii_to_wide(room, 0, "abc", 3), L"");
    EXPECT_EQ(ascii_to_wstring("xyz", 3), L"xyz");
    EXPECT_EQ(ascii_to_wstring("", 0), L"");
}

TEST(TextRoutines, IequalsAsciiFoldsOnlyAscii) {
    const auto eq = [](const std::wstring& a, const std::wstring& b) {
        return iequals_ascii(a.data(), a.size(), b.data(), b.size());
    };
    EXPECT_TRUE(eq(L"Config.INI", L"config.ini"));
    EXPECT_FALSE(eq(L"\u00c4rger", L"\u00e4rger"));
    EXPECT_FALSE(eq(L"abc", L"abcd"));
}

TEST(TextRoutines, SplitDropsEmptyRuns) {
    const auto parts = split_on_dots(L"1..2.");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], L"1");
    EXPECT_EQ(parts[1], L"2");
    const auto words = split(L",a;b,,c;", L",;");
    EXPECT_EQ(words, (std::vector<std::wstring_view>{L"a", L"b", L"c"}));
    EXPECT_TRUE(split(L"", L".").empty());
}

TEST(TextRoutines, HexDigitsAndGrowth) {
    EXPECT_EQ(hex_digit_value(L'f', L'F'), 255);
    EXPECT_EQ(hex_digit_value(L'g', L'1'), 1);
    EXPECT_EQ(hex_digit_value(L'0', L'a'), 10);
    EXPECT_EQ(grow_by_half(0), 2u);
    EXPECT_EQ(grow_by_half(1), 2u);
    EXPECT_EQ(grow_by_half(5), 7u);
    EXPECT_EQ(grow_by_half(256), 384u);
}

}  // namespace
}  // namespace core_tech::v1

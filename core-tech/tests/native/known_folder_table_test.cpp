#include "core_tech/path_helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace core_tech::v1 {
namespace {

struct documented_folder {
    std::wstring name;
    platform::GUID id;
};

std::string upper(const char* text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Ids scripts and the trust content rely on, as the platform documents them.
TEST(KnownFolderTable, WellKnownIdsMatchTheirDocumentedValues) {
    const documented_folder cases[] = {
        {L"FOLDERID_ProgramData", {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}}},
        {L"FOLDERID_Desktop", {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}},
        {L"FOLDERID_LocalAppData", {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}}},
        {L"FOLDERID_LocalAppDataLow", {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}}},
        {L"FOLDERID_RoamingAppData", {0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}}},
        {L"FOLDERID_ProgramFiles", {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}}},
        {L"FOLDERID_ProgramFilesX86", {0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}}},
        {L"FOLDERID_ProgramFilesCommon", {0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}}},
        {L"FOLDERID_System", {0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}}},
        {L"FOLDERID_SystemX86", {0xD65231B0, 0xB2F1, 0x4857, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}}},
        {L"FOLDERID_Windows", {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}}},
        {L"FOLDERID_Profile", {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}}},
        {L"FOLDERID_Documents", {0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}}},
        {L"FOLDERID_Downloads", {0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}}},
        {L"FOLDERID_Public", {0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}}},
        {L"FOLDERID_PublicDesktop", {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}}},
        {L"FOLDERID_CommonStartMenu", {0xA4115719, 0xD62E, 0x491D, {0xAA, 0x7C, 0xE7, 0x4B, 0x8B, 0xE3, 0xB0, 0x67}}},
        {L"FOLDERID_StartMenu", {0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}}},
        {L"FOLDERID_Fonts", {0xFD228CB7, 0xAE11, 0x4AE3, {0x86, 0x4C, 0x16, 0xF3, 0x91, 0x0A, 0xB8, 0xFE}}},
        {L"FOLDERID_UserProfiles", {0x0762D272, 0xC50A, 0x4BB0, {0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80}}},
    };
    for (const documented_folder& c : cases) {
        const auto found = find_known_folder(c.name.data(), c.name.size());
        ASSERT_TRUE(found.has_value()) << narrow(c.name);
        EXPECT_EQ(*found, c.id) << narrow(c.name);
    }
}

TEST(KnownFolderTable, EveryIdBelongsToOneFolderExceptTheRenamedCloudFolder) {
    for (std::size_t i = 0; i < known_folder_count; ++i) {
        for (std::size_t j = i + 1; j < known_folder_count; ++j) {
            if (!(known_folder_names[i].id == known_folder_names[j].id)) continue;
            // The cloud folder kept its id when it was renamed, so both names stay valid.
            const bool renamed_pair = std::strcmp(known_folder_names[i].name, "FOLDERID_OneDrive") == 0 &&
                                      std::strcmp(known_folder_names[j].name, "FOLDERID_SkyDrive") == 0;
            EXPECT_TRUE(renamed_pair) << known_folder_names[i].name << " and " << known_folder_names[j].name;
        }
    }
}

// The lookup takes the first match, so a duplicate or misplaced name would shadow another row.
TEST(KnownFolderTable, NamesAreUniqueAndSortedWithoutCaseAndEachFindsItsOwnRow) {
    for (std::size_t i = 1; i < known_folder_count; ++i) {
        EXPECT_LT(upper(known_folder_names[i - 1].name), upper(known_folder_names[i].name))
            << known_folder_names[i - 1].name << " before " << known_folder_names[i].name;
    }
    for (const known_folder_name& row : known_folder_names) {
        const std::wstring name(row.name, row.name + std::strlen(row.name));
        const auto found = find_known_folder(name.data(), name.size());
        ASSERT_TRUE(found.has_value()) << row.name;
        EXPECT_EQ(*found, row.id) << row.name;
    }
}

}  // namespace
}  // namespace core_tech::v1

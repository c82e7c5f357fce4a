#include "QDXInstaller/src/Flows/PlatformCultureTable.h"

#include <array>

namespace Installer {
namespace {

// A constant table needs no start-up code: it exists before main runs and lives until the process ends.
constexpr std::array<PlatformCultureRow, 47> kRows{{
    {L"ar-ae", 14337, L"ar-ae"}, {L"cs-cz", 1029, L"cs"},     {L"da-dk", 1030, L"da"},     {L"de-de", 1031, L"de"},
    {L"de-ch", 2055, L"de-ch"},  {L"el-gr", 1032, L"el"},     {L"en-ca", 4105, L"en-ca"},  {L"en-gb", 2057, L"en-gb"},
    {L"en-in", 16393, L"en-in"}, {L"en-my", 17417, L"en-my"}, {L"en-nz", 5129, L"en-nz"},  {L"en-ph", 13321, L"en-ph"},
    {L"en-sg", 18441, L"en-sg"}, {L"en-us", 1033, L"en-us"},  {L"en-au", 3081, L"en-au"},  {L"es-es", 1034, L"es"},
    {L"es-ar", 11274, L"es-ar"}, {L"es-bo", 16394, L"es-bo"}, {L"es-cl", 13322, L"es-cl"}, {L"es-co", 9226, L"es-co"},
    {L"es-mx", 2058, L"es-mx"},  {L"es-pe", 10250, L"es-pe"}, {L"es-ve", 8202, L"es-ve"},  {L"fi-fi", 1035, L"fi"},
    {L"fr-fr", 1036, L"fr"},     {L"fr-ca", 3084, L"fr-ca"},  {L"fr-ch", 4108, L"fr-ch"},  {L"fr-lu", 5132, L"fr-lu"},
    {L"he-il", 1037, L"he"},     {L"hr-hr", 1050, L"hr"},     {L"hu-hu", 1038, L"hu"},     {L"it-it", 1040, L"it"},
    {L"ja-jp", 1041, L"jp"},     {L"ko-kr", 1042, L"ko"},     {L"nl-nl", 1043, L"nl"},     {L"nb-no", 1044, L"no"},
    {L"pl-pl", 1045, L"pl"},     {L"pt-pt", 2070, L"pt"},     {L"pt-br", 1046, L"pt-br"},  {L"ru-ru", 1049, L"ru"},
    {L"sk-sk", 1051, L"sk"},     {L"sr-latn-cs", 2074, L"sr"}, {L"sv-se", 1053, L"sv"},    {L"tr-tr", 1055, L"tr"},
    {L"zh-cn", 2052, L"zh-cn"},  {L"zh-hk", 3076, L"zh-hk"},  {L"zh-tw", 1028, L"zh-tw"},
}};

constexpr std::uint32_t kUkrainianLcid = 1058;

}  // namespace

std::wstring PlatformCultureTable::InstallLanguageForLcid(std::uint32_t lcid) {
    if (lcid == kUkrainianLcid) return L"en-gb";
    for (const auto& row : kRows) {
        if (row.lcid == lcid) return row.installLanguage;
    }
    return {};
}

std::wstring PlatformCultureTable::PlatformCultureForInstallLanguage(const std::wstring& installLanguage) {
    for (const auto& row : kRows) {
        if (installLanguage == row.installLanguage) return row.platformCulture;
    }
    return {};
}

}  // namespace Installer

#include "QDXInstaller/src/Flows/ResultCodes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace {

struct NameCase {
    std::int32_t code;
    const wchar_t* name;
};

void PrintTo(const NameCase& row, std::ostream* out) { *out << row.code; }

class ResultName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResultName, MatchesTheTable) {
    EXPECT_EQ(Installer::GetResultName(GetParam().code), GetParam().name) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultName,
    ::testing::Values(
        NameCase{0, L"success"}, NameCase{1, L"success_reboot_required"}, NameCase{2, L"cancelled"},
        NameCase{100, L"error_setup_general_failure"}, NameCase{101, L"error_setup_extraction_failed"},
        NameCase{102, L"error_setup_installer_launch_failed"}, NameCase{200, L"error_presenter_general_failure"},
        NameCase{201, L"error_presenter_unavailable"}, NameCase{202, L"error_presenter_launch_failed"},
        NameCase{203, L"error_presenter_os_version_not_met"}, NameCase{204, L"error_presenter_webview_not_found"},
        NameCase{205, L"error_presenter_webview_creation_failed"},
        NameCase{206, L"error_presenter_webview_process_terminated"},
        NameCase{300, L"error_installer_general_failure"}, NameCase{301, L"error_installer_already_running"},
        NameCase{302, L"error_installer_resource_loading_failed"},
        NameCase{303, L"error_installer_controller_unavailable"},
        NameCase{304, L"error_installer_cache_directory_creation_failed"},
        NameCase{400, L"error_flow_general_failure"}, NameCase{401, L"error_flow_unavailable"},
        NameCase{500, L"error_preinstallation_failure"}, NameCase{501, L"error_preinstallation_os_check_failed"},
        NameCase{502, L"error_preinstallation_os_not_supported"},
        NameCase{503, L"error_preinstallation_os_bitness_not_supported"},
        NameCase{504, L"error_preinstallation_os_version_not_met"},
        NameCase{505, L"error_preinstallation_overinstalling"},
        NameCase{506, L"error_preinstallation_incompatible_internal_product_detected"},
        NameCase{507, L"error_preinstallation_incompatible_3rd_party_product_detected"},
        NameCase{600, L"error_installation_failure"}, NameCase{601, L"error_installation_sideloading_disabled"},
        NameCase{602, L"error_installation_product_query_failed"},
        NameCase{603, L"error_installation_product_download_failed"},
        NameCase{604, L"error_installation_product_extraction_failed"},
        NameCase{605, L"error_installation_product_install_failed"},
        NameCase{606, L"error_installation_service_startup_failed"},
        NameCase{607, L"error_installation_appx_deployment_failed"},
        NameCase{700, L"error_overinstallation_failure"},
        NameCase{702, L"error_overinstallation_setting_storage_failed"}, NameCase{-1, L"error_internal"},
        // Codes outside the table have no name.
        NameCase{508, L""}, NameCase{99, L""}, NameCase{1000, L""}, NameCase{3, L""}, NameCase{701, L""},
        NameCase{-2, L""}, NameCase{INT32_MIN, L""}, NameCase{INT32_MAX, L""}));

TEST(ResultName, ExactlyTheTableCodesHaveNames) {
    std::set<std::int32_t> named;
    for (std::int32_t code = -1000; code <= 1000; ++code) {
        if (!Installer::GetResultName(code).empty()) named.insert(code);
    }
    EXPECT_EQ(named.size(), 39u);
}

struct PresenterCase {
    std::int32_t uiHostExitCode;
    std::int32_t result;
};

void PrintTo(const PresenterCase& row, std::ostream* out) { *out << row.uiHostExitCode; }

class PresenterExitCode : public ::testing::TestWithParam<PresenterCase> {};

TEST_P(PresenterExitCode, MapsToAnInstallerResult) {
    EXPECT_EQ(Installer::MapPresenterExitCode(GetParam().uiHostExitCode), GetParam().result)
        << GetParam().uiHostExitCode;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PresenterExitCode,
    ::testing::Values(PresenterCase{0, 0}, PresenterCase{2, 201}, PresenterCase{3, 202}, PresenterCase{4, 204},
                      PresenterCase{5, 205}, PresenterCase{6, 206},
                      // Everything else is the general presenter failure; nothing maps to 203.
                      PresenterCase{1, 200}, PresenterCase{-1, 200}, PresenterCase{7, 200}, PresenterCase{203, 200},
                      PresenterCase{401, 200}, PresenterCase{200, 200}, PresenterCase{INT32_MIN, 200}));

}  // namespace

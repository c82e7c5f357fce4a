/*
 * Turns the machine setting that names a PEM file into a path for HttpFetchConnection to give to
 * its session, or into no path when the setting is missing or empty.
 */
#include "XmlUpdater/Download/DownloadTrust.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/WebCache/MachineSetting.h"
#include "core_tech/error_report.h"
#include "platform/text/TextEncoding.h"

#include <string>

namespace XMLUpdater::v3 {

std::optional<std::filesystem::path> TrustedCaFile() noexcept {
    const std::optional<std::wstring> text = ReadMachineStringSetting(kDownloadSettingsKey, kTrustedCaFileValue);
    if (!text || text->empty()) return std::nullopt;
    // The function is noexcept: an exception from the conversion that escaped would end the
    // process.
    try {
        return std::filesystem::path(platform::WideToUtf8(*text));
    } catch (...) {
        XMLUPDATER_LOG(1, L"DownloadTrust", L"XMLUpdater::v3::TrustedCaFile",
                       L"The trusted-CA setting could not be read: %s", core_tech::v1::describe_current_exception().c_str());
        return std::nullopt;
    }
}

}  // namespace XMLUpdater::v3

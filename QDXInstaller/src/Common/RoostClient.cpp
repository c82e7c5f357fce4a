/*
 * Reads, writes and deletes product settings and asks for the product's user interface, all
 * through the process's current settings service client. Each public method fetches that client
 * anew through ConnectedClient and gives up at once when there is none. Failures are logged and
 * passed to make_error; GetSetting and WriteSettings return the resulting code, while
 * LaunchProductUI reduces it to false.
 */
#include "QDXInstaller/src/Common/RoostClient.h"

#include "Integration/core_log.h"
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"

namespace Installer {
namespace {

constexpr std::uint32_t kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

// The line is a parameter so that __LINE__ expands where the error occurs and not in this helper.
core_tech::v1::error_location Location(int line, std::uint8_t level) {
    return core_tech::v1::error_location("RoostClient", line, L"QDXInstaller", 3, level);
}

// The current client with its wait set, or empty (logged and reported) when the process has none.
std::shared_ptr<ISettingsServiceClient> ConnectedClient(std::error_code& error) {
    // The shared pointer keeps the client alive for the whole call, even if the current client is
    // replaced meanwhile.
    std::shared_ptr<ISettingsServiceClient> client = SettingsServiceConnector::Current();
    if (client) {
        client->SetDefaultTimeout(RoostClient::kDefaultTimeout);
        return client;
    }
    error = core_tech::v1::make_win32_error(kServerUnavailable);
    CORE_LOG(6, L"No settings service client. Error: %d (%hs)", error.value(), error.message().c_str());
    error = core_tech::v1::make_error(error, Location(__LINE__, 4), L"no settings service client");
    return nullptr;
}

// Builds the lists for the log: "A" followed by "B" gives "A, B".
void AppendName(std::wstring& list, const std::wstring& name) {
    if (!list.empty()) list += L", ";
    list += name;
}

}  // namespace

std::error_code RoostClient::GetSetting(const std::wstring& name, std::wstring& value) {
    CORE_LOG(6, L"Attempt to get a setting from product: %ls", name.c_str());
    std::error_code error;
    const std::shared_ptr<ISettingsServiceClient> client = ConnectedClient(error);
    if (!client) return error;
    // Read into a local text, so that the caller's value changes only on success, whatever the
    // client leaves behind on failure.
    std::wstring text;
    error = client->GetString(name, text);
    if (error) {
        CORE_LOG(6, L"Couldn't get product setting '%ls'. Error: %d (%hs)", name.c_str(), error.value(),
                 error.message().c_str());
        return core_tech::v1::make_error(error, Location(__LINE__, 6), L"settings.get_string(%ls) unsuccessful",
                                         name.c_str());
    }
    value = std::move(text);
    return {};
}

// Handles the entries in order, without a rollback. With A="1", B="" and C="2", A is set, B is
// removed and C is set; if setting C fails, the log names "A, B" as written and "C" as not
// written, and the error for C is returned.
std::error_code RoostClient::WriteSettings(const Entries& entries) {
    CORE_LOG(6, L"Attempt to write settings to product");
    std::error_code error;
    const std::shared_ptr<ISettingsServiceClient> client = ConnectedClient(error);
    if (!client) return error;
    std::wstring written;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto& [name, value] = entries[index];
        if (value.empty()) {
            CORE_LOG(6, L"Delete product setting: %ls", name.c_str());
            error = client->Remove(name);
            if (!error) {
                AppendName(written, name);
                continue;
            }
            CORE_LOG(6, L"Failed to delete product setting: %ls", name.c_str());
            // The result is dropped, because a failed removal does not yet decide the outcome: the
            // read below does.
            core_tech::v1::make_error(error, Location(__LINE__, 4), L"settings.remove(%ls) failed", name.c_str());
            std::wstring existing;
            // Tells the two cases apart. If the read fails, the setting is taken as absent and the
            // entry as done; if it succeeds, the setting is still there and the code goes on to
            // SetString.
            error = client->GetString(name, existing);
            if (error) {
                CORE_LOG(6, L"Couldn't get product setting '%ls'. Error: %d (%hs). Assume setting doesn't exist",
                         name.c_str(), error.value(), error.message().c_str());
                core_tech::v1::make_error(error, Location(__LINE__, 6), L"settings.get_string(%ls) unsuccessful",
                                          name.c_str());
                AppendName(written, name);
                continue;
            }
            CORE_LOG(6, L"Unable to remove, blank out setting instead: %ls", name.c_str());
        } else {
            CORE_LOG(6, L"Set product setting: %ls. Value: %ls", name.c_str(), value.c_str());
        }
        // Reached with a new value, or with the empty value of a setting that could not be
        // removed, which is then blanked.
        error = client->SetString(name, value);
        if (error) {
            CORE_LOG(6, L"Failed to set product setting: %ls. Value: %ls", name.c_str(), value.c_str());
            std::wstring notWritten;
            // Starts at the current index, so the failed entry is listed together with those not
            // tried.
            for (std::size_t rest = index; rest < entries.size(); ++rest) AppendName(notWritten, entries[rest].first);
            CORE_LOG(6, L"Product settings written: %ls; not written: %ls",
                     written.empty() ? L"none" : written.c_str(), notWritten.c_str());
            return core_tech::v1::make_error(error, Location(__LINE__, 4), L"settings.set(%ls) failed", name.c_str());
        }
        AppendName(written, name);
    }
    return {};
}

// True means that the message was published, not that the user interface has opened.
bool RoostClient::LaunchProductUI() {
    CORE_LOG(6, L"Attempt to launch UI");
    std::error_code error;
    const std::shared_ptr<ISettingsServiceClient> client = ConnectedClient(error);
    if (!client) return false;
    error = client->Publish(kLaunchTopic, kLaunchPayload);
    if (error) {
        CORE_LOG(6, L"Failed to publish launch UI message. Error: %hs", error.message().c_str());
        core_tech::v1::make_error(error, Location(__LINE__, 4), L"client.publish failed");
        return false;
    }
    CORE_LOG(6, L"Successfully published launch UI message");
    return true;
}

}  // namespace Installer

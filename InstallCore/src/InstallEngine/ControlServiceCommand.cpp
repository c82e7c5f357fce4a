/*
 * Starts or stops a service and publishes the outcome for later commands. Execute reads and
 * expands the attributes, then calls ControlService, which checks the action, asks for the unit's
 * current state and lets StartService or StopService act on it. A service that is not in the state
 * the action starts from is left alone and counts as success. The result, 0 or an error code, is
 * stored as text in "?" and also decides what Execute returns.
 */
#include "InstallCore/src/InstallEngine/ControlServiceCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ServiceControlSetting.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/process/ServiceControl.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"


namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"CONTROLSERVICE";

std::uint32_t StartService(const platform::ServiceControl& control, const std::wstring& service,
                           const std::string& unit, platform::DWORD state) {
    // Only a stopped service is started. Any other state, such as running or still changing,
    // returns 0 without a request.
    if (state != platform::SERVICE_STOPPED) {
        CORE_LOG(6, L"Ignoring service '%ls', as not in Stopped State.  State - %d", service.c_str(),
                 static_cast<int>(state));
        return 0;
    }
    const platform::DWORD error = control.Start(unit);
    if (error == platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Started Service '%ls'", service.c_str());
        return 0;
    }
    // The state was queried earlier, so the service may have come up in between. That is the
    // wanted outcome and counts as success.
    if (error == platform::ERROR_SERVICE_ALREADY_RUNNING) {
        CORE_LOG(6, L"Service '%ls' already running", service.c_str());
        return 0;
    }
    CORE_LOG(4, L"Unable to start Service '%ls'.  Error - 0x%08X", service.c_str(), error);
    return error;
}

std::uint32_t StopService(const platform::ServiceControl& control, const std::wstring& service,
                          const std::string& unit, platform::DWORD state) {
    // Only a running service is stopped; one in any other state is left as it is and reported as
    // 0.
    if (state != platform::SERVICE_RUNNING) {
        CORE_LOG(6, L"Ignoring service '%ls', as not in Running State.  State - %d", service.c_str(),
                 static_cast<int>(state));
        return 0;
    }
    const platform::DWORD error = control.Stop(unit);
    if (error == platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Stopped Service '%ls'", service.c_str());
        return 0;
    }
    CORE_LOG(4, L"Unable to stop Service '%ls'.  Error - 0x%08X", service.c_str(), error);
    return error;
}

}  // namespace

std::uint32_t ControlServiceCommand::ControlService(const std::wstring& service, const std::wstring& action) {
    // The comparison is exact, so callers pass lower case. An unknown action is turned away before
    // the service is queried.
    const bool start = action == L"start";
    if (!start && action != L"stop") {
        CORE_LOG(4, L"Invalid action: %ls", action.c_str());
        return static_cast<std::uint32_t>(platform::ERROR_INVALID_PARAMETER);
    }
    CORE_LOG(6, L"Trying to execute %ls on servce %ls", action.c_str(), service.c_str());
    const platform::ServiceControl control(ServiceControlSetting::Program());
    const std::string unit = platform::WideToUtf8(service);
    platform::DWORD state = 0;
    // The three checks below return the same code and differ only in what they log: the service
    // manager cannot be reached, the service is missing or badly named, or its state cannot be
    // read. No start or stop is tried unless this query succeeded.
    const platform::DWORD error = control.QueryState(unit, state);
    if (error == platform::RPC_S_SERVER_UNAVAILABLE) {
        CORE_LOG(4, L"Unable to open Service Control Manager for service %ls. Error - 0x%08X", service.c_str(), error);
        return error;
    }
    if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST || error == platform::ERROR_INVALID_NAME) {
        CORE_LOG(4, L"Unable to open Service '%ls'.  Error - 0x%08X", service.c_str(), error);
        return error;
    }
    if (error != platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Unable to query Service '%ls'.  Error - 0x%08X", service.c_str(), error);
        return error;
    }
    return start ? StartService(control, service, unit, state) : StopService(control, service, unit, state);
}

bool ControlServiceCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                    XMLUpdater::v3::CSubstitutionManager* substitutor,
                                    std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    // The substitutor is needed both to expand the attributes and to store the result, so nothing
    // can be done without it.
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring service = CommandUtils::Attribute(attributes, L"Service");
    std::wstring action = CommandUtils::Attribute(attributes, L"Action");
    platform::FoldAsciiInPlace(action);
    // These early returns leave "?" as the previous command set it, since no service action was
    // tried.
    if (service.empty() || action.empty()) {
        CORE_LOG(4, L"Unable to read Service and/or Action attribute of %ls command", kName);
        return false;
    }
    substitutor->Substitute(service);
    substitutor->Substitute(action);
    const std::uint32_t result = ControlService(service, action);
    // Set on failure as well as on success, as unsigned decimal text, the form ParseExitCode
    // accepts. An unknown action, for example, stores "87" and returns false.
    substitutor->SetVariable(L"?", std::to_wstring(result));
    return result == 0;
}

}  // namespace InstallCore

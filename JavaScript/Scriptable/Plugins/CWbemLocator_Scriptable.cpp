/*
 * Connects scripts to a WMI namespace. ConnectServer creates the locator on first use, opens the
 * namespace, sets the security of the proxy and returns a services object that shares this
 * plug-in's context. A failure in any of these COM steps is thrown through ThrowComError, so a
 * script gets either a usable object or an exception.
 */
#include "JavaScript/Scriptable/Plugins/CWbemLocator_Scriptable.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/Scriptable/Plugins/CWbemServices_Scriptable.h"
#include "JavaScript/Scriptable/Plugins/ComError.h"
#include "platform/text/TextEncoding.h"

namespace Corvane::Script {

namespace {

// Values of the COM security constants used for the proxy below: NTLM authentication, checked per
// call, with the server allowed to impersonate the caller.
constexpr std::uint32_t RPC_C_AUTHN_WINNT = 10;
constexpr std::uint32_t RPC_C_AUTHZ_NONE = 0;
constexpr std::uint32_t RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr std::uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;

}  // namespace

const std::array<Binding<CWbemLocator_Scriptable>, 1> CWbemLocator_Scriptable::kBindings = {{
    {L"connectServer", &CWbemLocator_Scriptable::ConnectServer},
}};

CWbemLocator_Scriptable::CWbemLocator_Scriptable(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CWbemLocator_Scriptable>>(kBindings)) {}

void CWbemLocator_Scriptable::ConnectServer(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    const std::wstring nameSpace = GetStringArgument(argc, argv);
    result.Clear();
    // The locator is kept in the object, so later connections reuse it and skip the creation.
    if (!locator_) {
        const platform::HRESULT created = platform::CoCreateInstance(
            platform::CLSID_WbemLocator, nullptr, platform::CLSCTX_INPROC_SERVER, platform::IID_IWbemLocator,
            locator_.PutVoid());
        if (created < 0) ThrowComError("Unable to load the WMI locator: ", created);
    }
    CORE_LOG(6, L"[WMI_Connect] Attempting to connect to WMI server with resource: %ls", nameSpace.c_str());
    platform::ComPtr<platform::IWbemServices> services;
    const platform::HRESULT connected =
        locator_->ConnectServer(nameSpace.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put());
    // The pointer is tested as well as the status, so that a success status without a services
    // object does not go further.
    if (connected < 0 || !services) {
        CORE_LOG(4, L"[WMI_Connect] ConnectServer failed for resource '%ls'. HRESULT: 0x%08X, pServices is %ls",
                 nameSpace.c_str(), static_cast<unsigned>(connected), services ? L"valid" : L"null");
        ThrowComError("Failed to connect to the WMI server using " + platform::WideToUtf8(nameSpace) + ":", connected);
    }
    CORE_LOG(6, L"[WMI_Connect] Successfully connected to WMI server with resource: %ls", nameSpace.c_str());
    // Has to happen before the object is handed out, since queries run through this same proxy and
    // use its security settings.
    const platform::HRESULT blanket =
        platform::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0);
    if (blanket < 0) ThrowComError("Unable to set the Server Proxy for user-impersonation - ", blanket);
    // The connection is moved into the wrapper, which then owns it; the locator keeps no reference
    // to it.
    result.object = std::make_shared<CWbemServices_Scriptable>(Context(), std::move(services));
    result.type = ScriptVariableType_Object;
}

}  // namespace Corvane::Script

/*
 * Declares the script object that owns one HTTP client and forwards script calls to it. The
 * callable methods share one parameter shape so that a single binding table can list them, and the
 * constructor passes that table to the base. The client lives exactly as long as the plugin, and a
 * script must call Connect before SendRequest can succeed.
 */
#pragma once

#include "AnalyticsCore/Rest/CRESTfulClient.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>

namespace Orlix::Analytics {

// "RESTclient": one HTTP client for a script (see CRESTfulClient for what each method does).
class CRESTfulPlugin final : public Corvane::Script::PluginObject {
public:
    explicit CRESTfulPlugin(Corvane::Script::IScriptEnvironmentFactory& factory);

    std::wstring GetName() override { return CRESTfulClient::kName; }
    std::wstring GetVersion() override { return CRESTfulClient::kVersion; }

    void SetHttpMode(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void SetCredentials(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                        Corvane::Script::ScriptVariable* argv);
    void Connect(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void SendRequest(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void Disconnect(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void SetRequestHeaders(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                           Corvane::Script::ScriptVariable* argv);
    void SetAgentName(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                      Corvane::Script::ScriptVariable* argv);
    void SetContentFormat(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                          Corvane::Script::ScriptVariable* argv);

    // Refers to the same client the script uses, so changes made through it affect later script
    // calls. The reference is valid only while the plugin exists.
    CRESTfulClient& Client() noexcept { return client_; }

private:
    // Shared by all instances; the size has to match the definition and its number of rows.
    static const std::array<Corvane::Script::Binding<CRESTfulPlugin>, 8> kBindings;

    CRESTfulClient client_;
};

}  // namespace Orlix::Analytics

#pragma once

#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/Scriptable/Plugins/CScriptVariableStore.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"
#include "JavaScript/Scriptable/Plugins/GenericPlugins.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Corvane::Script::plugin_testing {

// The engines every script-visible case runs on, by their configuration names.
inline const std::vector<const wchar_t*>& ScriptEngines() {
    static const std::vector<const wchar_t*> engines = {L"olddefault", L"jsrt"};
    return engines;
}

inline std::string EngineLabel(const wchar_t* engine) { return platform::WideToUtf8(engine); }

// Helpers every case script may use: `show` renders a value with its type, `failure` runs a call that should throw
// and gives the native error text: an Active Scripting engine keeps it as the plug-in's last error (the script's
// error object only says the call failed), the JsRT engine makes it the message of the error the script catches.
inline constexpr char kCasePrelude[] =
    "function show(v) {\r\n"
    "  if (v === undefined || v === null) return 'empty';\r\n"
    "  if (typeof v === 'object') return 'object';\r\n"
    "  return typeof v + ':' + v;\r\n"
    "}\r\n"
    "function failure(plugin, call) {\r\n"
    "  try { call(); } catch (e) {\r\n"
    "    var text = plugin.GetLastErrorMessage();\r\n"
    "    return 'threw:' + (text ? text : e.message);\r\n"
    "  }\r\n"
    "  return 'no error';\r\n"
    "}\r\n";

// The generic plug-ins published on one engine's script thread the way the analytics engine publishes them: the
// plug-in factory as "PluginFactory" and a variable store as "ScriptVariableStore". Scripts must be signed with
// the build's test key.
class ScriptedPlugins {
public:
    explicit ScriptedPlugins(const wchar_t* engine)
        : environment_(CreateScriptEnvironmentFactory(ScriptEngineNames.at(engine))) {
        if (!environment_) return;
        host_ = std::make_unique<CAsyncScriptHost>(*environment_, true);
        if (!host_->Start()) return;
        invoker_ = host_->GetInvoker();
        contextStore_ = std::make_shared<ContextItemStorePlugin>(*environment_);
        variableStore_ = std::make_shared<CScriptVariableStore>(*environment_);
        auto factory = std::make_shared<CPluginFactory>(*environment_);
        RegisterGenericPlugins(*factory, contextStore_);
        ScriptVariable ignored;
        // The store is filled before it is published, as its owner does.
        published_ = invoker_ &&
                     CallAndWait(*invoker_, L"set", {StringValue(L"PluginFactory"), ObjectValue(factory)}, ignored) ==
                         kScriptOperationSucceeded &&
                     CallAndWait(*invoker_, L"set", {StringValue(L"ScriptVariableStore"), ObjectValue(variableStore_)},
                                 ignored) == kScriptOperationSucceeded;
        std::string error;
        signerReady_ = signer_.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error);
    }
    ~ScriptedPlugins() { Stop(); }
    ScriptedPlugins(const ScriptedPlugins&) = delete;
    ScriptedPlugins& operator=(const ScriptedPlugins&) = delete;

    bool Ready() const { return published_ && signerReady_; }

    // The script signed with the build's test key; empty when it cannot be signed.
    std::string Sign(const std::string& script) {
        std::string error;
        return signer_.SignJavaScript(script, error);
    }
    // Adds a signed script through the host's own "AddScript"; false when the host refused or failed it.
    bool AddSignedScript(const std::string& script) {
        const std::string signedScript = Sign(script);
        if (signedScript.empty()) return false;
        ScriptVariable ignored;
        return Invoke(L"AddScript", {StringValue(platform::Utf8ToWide(signedScript))}, ignored) ==
               kScriptOperationSucceeded;
    }
    // Calls a global function of the script on the script thread and waits for it; the wait code.
    std::uint32_t Invoke(const wchar_t* function, std::vector<ScriptVariable> args, ScriptVariable& result) {
        if (!invoker_) return 99;
        return CallAndWait(*invoker_, function, std::move(args), result);
    }
    // Runs `body` as the body of a function (the prelude's helpers in reach) and gives what it returns as text;
    // "<script failed>" when the script could not be added or its call failed.
    std::wstring Run(const std::string& body) {
        if (!AddSignedScript(std::string(kCasePrelude) + "function runCase() {\r\n" + body + "\r\n}\r\n")) {
            return L"<script failed>";
        }
        ScriptVariable result;
        if (Invoke(L"runCase", {}, result) != kScriptOperationSucceeded) return L"<script failed>";
        return TextOf(result);
    }

    // Ends the script thread; the stores and the engine stay until the object goes.
    void Stop() {
        if (host_) host_->Stop();
        invoker_.reset();
    }

    ContextItemStorePlugin& ContextStore() { return *contextStore_; }
    CScriptVariableStore& VariableStore() { return *variableStore_; }

private:
    std::unique_ptr<IScriptEnvironmentFactory> environment_;
    std::unique_ptr<CAsyncScriptHost> host_;
    std::shared_ptr<IScriptOperationInvoker> invoker_;
    std::shared_ptr<ContextItemStorePlugin> contextStore_;
    std::shared_ptr<CScriptVariableStore> variableStore_;
    scriptsign::ScriptSigner signer_;
    bool published_ = false;
    bool signerReady_ = false;
};

// One script-visible case: the body of a script function that returns text, and the text it must return.
struct ScriptCase {
    const char* name;
    const char* body;
    const wchar_t* expected;
};

inline void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// Test names of a table run on every engine: <engine>_<case>.
template <typename Case>
std::string EngineCaseName(const ::testing::TestParamInfo<std::tuple<const wchar_t*, Case>>& info) {
    return EngineLabel(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

}  // namespace Corvane::Script::plugin_testing

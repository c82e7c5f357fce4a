/*
 * Keeps one connector and one current client for the whole process behind a single mutex. Connect
 * builds a client but does not make it current; the caller does that with SetCurrent. Current
 * returns a shared pointer, so a client in use outlives its replacement.
 */
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"

#include "core_tech/error_category.h"

#include <mutex>
#include <system_error>

namespace Installer {
namespace {

// What a call to an out-of-process server answers when the server cannot be reached.
constexpr std::uint32_t kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

struct State {
    std::mutex mutex;
    SettingsServiceConnector::Connector connector;
    std::shared_ptr<ISettingsServiceClient> current;
};

// Built on first use, so a connector can be registered even during static initialization.
State& TheState() {
    static State state;
    return state;
}

}  // namespace

void SettingsServiceConnector::Register(Connector connector) {
    State& state = TheState();
    std::scoped_lock lock(state.mutex);
    state.connector = std::move(connector);
}

std::shared_ptr<ISettingsServiceClient> SettingsServiceConnector::Connect() {
    // The connector is copied out and run unlocked: it may call back into this class without
    // deadlocking, and a slow connect does not block Current.
    Connector connector;
    {
        State& state = TheState();
        std::scoped_lock lock(state.mutex);
        connector = state.connector;
    }
    if (!connector) {
        throw std::system_error(core_tech::v1::make_win32_error(kServerUnavailable), "no settings service client");
    }
    return connector();
}

void SettingsServiceConnector::SetCurrent(std::shared_ptr<ISettingsServiceClient> client) {
    State& state = TheState();
    std::scoped_lock lock(state.mutex);
    state.current = std::move(client);
}

std::shared_ptr<ISettingsServiceClient> SettingsServiceConnector::Current() {
    State& state = TheState();
    std::scoped_lock lock(state.mutex);
    return state.current;
}

}  // namespace Installer

#include "InstallCore/src/NamedPipeIPC/ClientPipeInstance.h"

#include "InstallCore/src/NamedPipeIPC/ExecuteSafely.h"
#include "Integration/core_log.h"

namespace InstallCore {

ClientPipeInstance::~ClientPipeInstance() {
    // The thread calls into this object's run(): it must end before this part of the object goes.
    Stop();
}

void ClientPipeInstance::run() {
    if (!ExecuteSafely([this] {
            ServeConnection();
            return true;
        })) {
        CORE_LOG(4,
                 L"Failed to run client pipe instance. An exception was thrown in the client pipe thread. Handle: %d",
                 Handle());
    }
    // An exception here would end the process: a missing callback is only skipped.
    if (onDisconnection_) onDisconnection_();
}

}  // namespace InstallCore

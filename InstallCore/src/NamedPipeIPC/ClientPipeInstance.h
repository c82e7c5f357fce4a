#pragma once

#include "InstallCore/src/NamedPipeIPC/PipeInstance.h"

namespace InstallCore {

// The pipe instance of both ends: the server's instance of each accepted client, and the UI host's connection.
class ClientPipeInstance : public PipeInstance {
public:
    using PipeInstance::PipeInstance;
    ~ClientPipeInstance() override;

protected:
    void run() override;
};

}  // namespace InstallCore

#pragma once

#include <cstdint>
#include <string>

namespace Installer {

// Where the flow-event monitor sends its checkpoints: the installer telemetry's Checkpoint (result code,
// checkpoint name, metric, data).
class ICheckpointSink {
public:
    virtual ~ICheckpointSink() = default;
    virtual void Checkpoint(std::int32_t result, const std::wstring& name, std::uint32_t metric,
                            const std::wstring& data) = 0;
};

}  // namespace Installer

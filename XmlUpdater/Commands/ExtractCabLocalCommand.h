#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <cstdint>
#include <functional>
#include <string>

namespace XMLUpdater::v3 {

// EXTRACT_CAB_LOCAL: expands a cabinet that the script downloaded into a folder, after its signature was checked
// on the very descriptor that is then read. Failed tries are repeated (`Retry`, `Wait`); the cabinet can be
// deleted afterwards (`DeleteFile`).
class CExtractCabLocalCommand : public ICommand, public CCommandFactorySupport<CExtractCabLocalCommand> {
public:
    // Bounds of the try and pause settings; a larger value counts as 0.
    static constexpr std::uint32_t kMaxRetry = 32;
    static constexpr std::uint32_t kMaxWaitSeconds = 600;

    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    // One try: checks the cabinet's signature, makes the destination folder and expands every entry into it.
    static bool ExecuteExtractCabLocalCommand(const std::wstring& cabinet, const std::wstring& destination);

    // Tests only: what pauses between tries (seconds); empty restores the real pause.
    static void SetPauseForTesting(std::function<void(std::uint32_t seconds)> pause);
};

}  // namespace XMLUpdater::v3

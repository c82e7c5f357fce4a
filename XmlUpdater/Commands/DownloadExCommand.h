#pragma once

#include "XmlUpdater/Engine/ICommand.h"
#include "XmlUpdater/WebCache/WebCache.h"

#include <string>

namespace XMLUpdater::v3 {

class CUpdater;

// DOWNLOADEX: the cache-aware download. The file and its server metadata stay in `DestDir`, so a repeated run
// skips a current file and completes an interrupted one. Executables and cabinets must pass the trust check and
// a given `MD5` must match; otherwise the file and its metadata are deleted and the command fails.
class CDownloadExCommand : public ICommand {
public:
    explicit CDownloadExCommand(CUpdater& engine) : engine_(engine) {}

    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    // Whether a file of this name is signature-checked: it ends in ".exe" or ".cab", case ignored.
    static bool NeedsSignatureCheck(const std::wstring& name);

private:
    CUpdater& engine_;  // the engine owns the command table, so it outlives this command
    WebCache cache_;
};

}  // namespace XMLUpdater::v3

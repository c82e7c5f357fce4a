#pragma once

#include "XmlUpdater/Engine/ICommand.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace XMLUpdater::v3 {

class CUpdater;

// DOWNLOAD: stores the file at `Location` in `DestDir` (as `DestFile`, or under the URL's name), checks the
// signature of executables and cabinets and the `MD5` digest when one is given; failed tries are repeated
// (`Retry`, `Wait`). The engine supplies the proxy settings, progress sink, stop flag and time-outs.
class CDownloadCommand : public ICommand {
public:
    static constexpr std::uint32_t kMaxRetry = 32;
    static constexpr std::uint32_t kMaxWaitSeconds = 600;

    explicit CDownloadCommand(CUpdater& engine) : engine_(engine) {}

    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    // One try.
    bool DownloadCommand(const std::wstring& location, const std::wstring& destDir,
                         const std::optional<std::wstring>& destFile, const std::wstring& md5,
                         const std::wstring& downloadId, const std::wstring& extra, bool deleteFileOnError);

    // Whether a file of this name is signature-checked: its extension begins with ".exe" or ".cab".
    static bool NeedsSignatureCheck(const std::wstring& path);

    // Tests only: what pauses between tries (seconds); empty restores the real pause.
    static void SetPauseForTesting(std::function<void(std::uint32_t seconds)> pause);

private:
    CUpdater& engine_;  // the engine owns the command table, so it outlives this command
};

}  // namespace XMLUpdater::v3

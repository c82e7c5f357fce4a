#pragma once

#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"

#include <string>

namespace InstallCore {

// Hands the script engine's log lines to the log call, under the function name "XmlUpdater".
class Logger : public XMLUpdater::v3::IXmlUpdaterLogger {
public:
    void Log(int level, const std::wstring& sourceFile, int line, const std::wstring& message) override;

    // Engine level 0 to 5 (always), 1 to 4 (error), 2 to 3, 3 to 2, anything else to 1 (verbose).
    static unsigned LogLevelOf(int engineLevel) noexcept;
};

}  // namespace InstallCore

#pragma once

#include <string>

namespace XMLUpdater::v3 {

// The host's sink for engine log lines: engine level (0 to 4), source file of the site, its line and the
// formatted message. The site's function name is not passed.
class IXmlUpdaterLogger {
public:
    virtual void Log(int level, const std::wstring& sourceFile, int line, const std::wstring& message) = 0;
    virtual ~IXmlUpdaterLogger() = default;
};

}  // namespace XMLUpdater::v3

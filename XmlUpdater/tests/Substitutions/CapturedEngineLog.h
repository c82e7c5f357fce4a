#pragma once

#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {

// Installs a host logger that keeps every engine log line for the life of the object, then puts the previous
// logger back.
class CapturedEngineLog {
public:
    struct Line {
        int level = 0;
        std::wstring message;
    };

    CapturedEngineLog() : sink_(std::make_shared<Sink>()), previous_(InstalledLogger()) { InstallLogger(sink_); }
    ~CapturedEngineLog() { InstallLogger(previous_); }
    CapturedEngineLog(const CapturedEngineLog&) = delete;
    CapturedEngineLog& operator=(const CapturedEngineLog&) = delete;

    std::vector<Line> Lines() const {
        std::scoped_lock lock(sink_->mutex);
        return sink_->lines;
    }

    // True when a line of that level has exactly this message.
    bool Has(int level, const std::wstring& message) const {
        for (const Line& line : Lines()) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    }

    // The lines as text, for failure messages.
    std::string Dump() const {
        std::string text;
        for (const Line& line : Lines()) {
            text += std::to_string(line.level) + ": " + std::string(line.message.begin(), line.message.end()) + "\n";
        }
        return text;
    }

private:
    struct Sink : IXmlUpdaterLogger {
        void Log(int level, const std::wstring&, int, const std::wstring& message) override {
            std::scoped_lock lock(mutex);
            lines.push_back({level, message});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<IXmlUpdaterLogger> previous_;
};

}  // namespace XMLUpdater::v3::testing

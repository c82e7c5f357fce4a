#pragma once

#include "XmlUpdater/Engine/IEventSender.h"
#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/testing/TestMachineRoot.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {

struct LoggedLine {
    int level = 0;
    std::wstring sourceFile;
    int line = 0;
    std::wstring message;
};

// A host logger that keeps every line.
class RecordingLogger : public IXmlUpdaterLogger {
public:
    void Log(int level, const std::wstring& sourceFile, int line, const std::wstring& message) override {
        lines.push_back({level, sourceFile, line, message});
    }
    bool Contains(const std::wstring& message) const {
        for (const LoggedLine& logged : lines) {
            if (logged.message == message) return true;
        }
        return false;
    }
    const LoggedLine* Find(const std::wstring& message) const {
        for (const LoggedLine& logged : lines) {
            if (logged.message == message) return &logged;
        }
        return nullptr;
    }
    std::vector<LoggedLine> lines;
};

// The first line whose message begins with `fragment`; null when none does.
inline const LoggedLine* FindStartingWith(const RecordingLogger& logger, const std::wstring& fragment) {
    for (const LoggedLine& logged : logger.lines) {
        if (logged.message.rfind(fragment, 0) == 0) return &logged;
    }
    return nullptr;
}

// The messages that hold `fragment` anywhere.
inline std::vector<std::wstring> MessagesHolding(const RecordingLogger& logger, const std::wstring& fragment) {
    std::vector<std::wstring> found;
    for (const LoggedLine& logged : logger.lines) {
        if (logged.message.find(fragment) != std::wstring::npos) found.push_back(logged.message);
    }
    return found;
}

struct SentEvent {
    std::vector<std::wstring> values;  // category, action, label, r1..r5; "<null>" for a missing one
};

// An event sender that records what reaches it and answers with `result`.
class RecordingEventSender : public NTelemetry::NAdHoc::IEventSender {
public:
    bool Initialize() override { return initializeResult; }
    bool SendEvent(const wchar_t* category, const wchar_t* action, const wchar_t* label, const wchar_t* r1,
                   const wchar_t* r2, const wchar_t* r3, const wchar_t* r4, const wchar_t* r5) override {
        SentEvent event;
        for (const wchar_t* value : {category, action, label, r1, r2, r3, r4, r5}) {
            event.values.push_back(value == nullptr ? L"<null>" : value);
        }
        events.push_back(event);
        return result;
    }
    bool ReservedEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                       const wchar_t*, const wchar_t*, const wchar_t*) override {
        return true;
    }
    bool ReservedDimension(const wchar_t*, const wchar_t*) override { return true; }
    bool SetCustomDimension(const wchar_t* name, const wchar_t* value) override {
        dimensions.emplace_back(name, value);
        return result;
    }

    bool initializeResult = true;
    bool result = true;
    std::vector<SentEvent> events;
    std::vector<std::pair<std::wstring, std::wstring>> dimensions;
};

// A fresh machine root, an initialised engine with a recording logger and sender, and helpers to run script
// text. Scripts run unsigned (verify off) unless a test initialises again.
class EngineFixture {
public:
    EngineFixture() {
        log_testing::ResetFileLog();
        engine.Initialize(sender, false, logger, nullptr, nullptr);
    }
    ~EngineFixture() { InstallLogger(nullptr); }

    int RunScript(const std::string& script) {
        return engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                        exitCode);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine.GetVariable(name, value) ? value : L"<unset>";
    }

    platform::testing::TestMachineRoot root;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingEventSender> sender = std::make_shared<RecordingEventSender>();
    CUpdater engine;
    std::int32_t exitCode = 0;
};

// One UPDATE block without preconditions that runs `commands`.
inline std::string Script(const std::string& commands) {
    return "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>" + commands + "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
}

}  // namespace XMLUpdater::v3::testing

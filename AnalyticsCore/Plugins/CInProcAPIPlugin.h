#pragma once

#include "AnalyticsCore/InProc/CInProcRecordQueue.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>

namespace Orlix::Analytics {

// "inprocAPI": connects the process's in-process transport to the script's event queue. While it exists, tracked
// records are pushed onto the queue that "Initialize" handed over; destroying it removes the transport's handler
// once no record is being handed over any more.
class CInProcAPIPlugin final : public Corvane::Script::PluginObject {
public:
    explicit CInProcAPIPlugin(Corvane::Script::IScriptEnvironmentFactory& factory);
    ~CInProcAPIPlugin() override;

    std::wstring GetName() override { return CInProcRecordQueue::kPluginName; }
    std::wstring GetVersion() override { return CInProcRecordQueue::kPluginVersion; }

    void Initialize(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);

    bool OnRecord(const Record& record) const { return queue_.OnRecord(record); }

private:
    static const std::array<Corvane::Script::Binding<CInProcAPIPlugin>, 1> kBindings;

    CInProcRecordQueue queue_;
};

}  // namespace Orlix::Analytics

#pragma once

#include "AnalyticsCore/Record/Record.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Orlix::Analytics {

// The record side of the "inprocAPI" plug-in: turns a tracked record into one queue message and pushes it onto
// the script's event queue. The queue is a callable that pushes one message text (the plug-in binds it to the
// queue object's "Push"); it is read and replaced under a lock, so records may arrive on any thread.
class CInProcRecordQueue {
public:
    using Push = std::function<bool(const std::wstring& message)>;

    static constexpr const wchar_t* kPluginName = L"InProcAPI Plugin";
    static constexpr const wchar_t* kPluginVersion = L"1";
    static constexpr const wchar_t* kAddRecordMessage = L"Analytics.v1.AddRecord";

    void SetQueue(Push push);
    bool HasQueue() const;

    // The transport's handler: false (with an error line) without a queue, for an empty record, or when the
    // record cannot be written; otherwise the push's result.
    bool OnRecord(const Record& record) const;
    bool EnqueueMessage(const std::wstring& name, const std::wstring& payload) const;

private:
    std::shared_ptr<const Push> Queue() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const Push> queue_;
};

}  // namespace Orlix::Analytics

/*
 * Turns a record into JSON, wraps it with its id, wraps that again as a named queue message and
 * hands the text to the installed push callable. The lock covers just the pointer to the callable,
 * never the push itself.
 */
#include "AnalyticsCore/InProc/CInProcRecordQueue.h"

#include "AnalyticsCore/InProc/InProcMessage.h"
#include "AnalyticsCore/InProc/RecordJson.h"
#include "Integration/core_log.h"


namespace Orlix::Analytics {

void CInProcRecordQueue::SetQueue(Push push) {
    auto queue = std::make_shared<const Push>(std::move(push));
    // After the swap the local holds the old callable; declared before the lock, it is released
    // after the mutex is unlocked.
    std::scoped_lock lock(mutex_);
    queue_.swap(queue);
}

std::shared_ptr<const CInProcRecordQueue::Push> CInProcRecordQueue::Queue() const {
    std::shared_ptr<const Push> queue;
    {
        std::scoped_lock lock(mutex_);
        queue = queue_;
    }
    // An empty callable counts as no queue. The returned shared pointer keeps the callable alive
    // during a push, even if SetQueue replaces it meanwhile.
    return (queue && *queue) ? queue : nullptr;
}

bool CInProcRecordQueue::HasQueue() const { return Queue() != nullptr; }

bool CInProcRecordQueue::OnRecord(const Record& record) const {
    if (!Queue()) {
        CORE_LOG(4, L"Not Initialized!");
        return false;
    }
    if (record.empty()) {
        CORE_LOG(4, L"Nothing to send! (no attributes)");
        return false;
    }
    std::wstring json;
    if (!RecordToJson(record, json) || json.empty()) {
        CORE_LOG(4, L"Failed to convert dictionary of %zd items into a JSON payload", record.size());
        return false;
    }
    const std::wstring payload = BuildRecordPayload(GetRecordUniqueId(record), json);
    return EnqueueMessage(kAddRecordMessage, payload);
}

bool CInProcRecordQueue::EnqueueMessage(const std::wstring& name, const std::wstring& payload) const {
    // Fetched again because the queue may have been removed since OnRecord checked it.
    const auto queue = Queue();
    if (!queue) {
        CORE_LOG(4, L"Queuehandler is not initialized. Message '%ls' will not be enqueued.", name.c_str());
        return false;
    }
    return (*queue)(BuildQueueMessage(kPluginName, kPluginVersion, name, payload));
}

}  // namespace Orlix::Analytics

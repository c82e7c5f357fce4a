/*
 * Carries the host's collection callbacks from the engine's finalisers to a point where they may
 * run, beside per-thread call state and text conversions. A registered record's callbacks move to
 * the pending list when its object is collected, and RunPendingCallbacks drains that list on a
 * thread that is outside engine calls. Closing the queue hands back what is left, pending
 * callbacks first. The current context, call depth and kept texts are thread-local, so a mark
 * taken on one thread means nothing on another.
 */
#include "jsrt/ShimState.h"

#include <utility>

namespace platform::jsrt {
namespace {

// Copies the fields by value, so the pending entry stays usable after the engine's finaliser has
// deleted the record.
PendingCallback CallbacksOf(const ExternalRecord& record) {
    return PendingCallback{record.beforeCollect, record.ref, record.beforeCollectState, record.finalize, record.data};
}

bool HasCallbacks(const ExternalRecord& record) { return record.beforeCollect != nullptr || record.finalize != nullptr; }

thread_local Context* tlsCurrent = nullptr;
thread_local int tlsDepth = 0;
thread_local std::vector<std::unique_ptr<std::wstring>> tlsTexts;

}  // namespace

void CollectQueue::Register(ExternalRecord* record, JsObjectBeforeCollectCallback callback, void* state, JsRef ref) {
    std::scoped_lock lock(mutex_);
    record->beforeCollect = callback;
    record->beforeCollectState = state;
    record->ref = ref;
    if (HasCallbacks(*record)) {
        registered_.insert(record);
    } else {
        // A null callback removes the record only when it has no finaliser either; otherwise it
        // stays registered for the finaliser's sake.
        registered_.erase(record);
    }
}

void CollectQueue::Collected(ExternalRecord* record) noexcept {
    try {
        std::scoped_lock lock(mutex_);
        // Erasing doubles as the test for callbacks still owed: a record already taken is not
        // found, so nothing is queued twice.
        if (registered_.erase(record) == 0 || closed_) return;
        pending_.push_back(CallbacksOf(*record));
    } catch (...) {
        // Out of memory in a finaliser: the callback is lost rather than the process.
    }
}

bool CollectQueue::TakeAsCollected(ExternalRecord* record) {
    std::scoped_lock lock(mutex_);
    if (registered_.erase(record) == 0 || record->beforeCollect == nullptr) return false;
    pending_.push_back(CallbacksOf(*record));
    record->beforeCollect = nullptr;
    record->finalize = nullptr;
    return true;
}

std::vector<PendingCallback> CollectQueue::TakePending() {
    std::scoped_lock lock(mutex_);
    return std::exchange(pending_, {});
}

std::vector<PendingCallback> CollectQueue::Close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    std::vector<PendingCallback> all = std::exchange(pending_, {});
    for (ExternalRecord* record : registered_) {
        all.push_back(CallbacksOf(*record));
        record->beforeCollect = nullptr;
        record->finalize = nullptr;
    }
    registered_.clear();
    return all;
}

Context*& CurrentContext() noexcept { return tlsCurrent; }

int& EngineCallDepth() noexcept { return tlsDepth; }

void RunPendingCallbacks(Context& context) {
    if (tlsDepth != 0 || context.runtime->disposing) return;
    // A callback may release objects whose callbacks then become pending in turn.
    for (std::vector<PendingCallback> batch = context.runtime->queue->TakePending(); !batch.empty();
         batch = context.runtime->queue->TakePending()) {
        // The batch was swapped out under the lock, which is free again here, so a callback may
        // itself register with the queue; the mutex is not recursive.
        for (const PendingCallback& callback : batch) {
            if (callback.beforeCollect != nullptr) callback.beforeCollect(callback.ref, callback.state);
            if (callback.finalize != nullptr) callback.finalize(callback.data);
        }
    }
}

bool KeepException(Context& context, JSValueRef exception) noexcept {
    if (exception == nullptr) return false;
    const JscApi& jsc = Api();
    if (context.pendingException != nullptr) jsc.JSValueUnprotect(context.context, context.pendingException);
    context.pendingException = exception;
    jsc.JSValueProtect(context.context, exception);
    return true;
}

std::u16string WideToEngineText(const wchar_t* text, std::size_t length) {
    std::u16string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else if (c <= 0x10FFFF) {
            // For U+1F600 the offset is 0xF600: its high bits 0x3D give 0xD83D and its low ten
            // bits 0x200 give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(u'\uFFFD');
        }
    }
    return out;
}

std::wstring EngineTextToWide(const JSChar* text, std::size_t length) {
    std::wstring out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

JSStringRef MakeEngineString(const wchar_t* text, std::size_t length) {
    const std::u16string units = WideToEngineText(text, length);
    return Api().JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
}

const wchar_t* KeepText(std::wstring text, std::size_t& length) {
    length = text.size();
    // Each string is a separate heap object, so growth of the vector leaves earlier pointers
    // valid, even for short texts stored inside the string itself.
    tlsTexts.push_back(std::make_unique<std::wstring>(std::move(text)));
    return tlsTexts.back()->c_str();
}

std::size_t KeptTextMark() noexcept { return tlsTexts.size(); }

void ReleaseKeptTexts(std::size_t mark) noexcept {
    // A mark above the size must not reach resize, which would add null entries. With five texts
    // and a mark of 2, the last three go.
    if (mark < tlsTexts.size()) tlsTexts.resize(mark);
}

}  // namespace platform::jsrt

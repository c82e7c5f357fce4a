#pragma once

#include "jsrt/JscApi.h"
#include "platform/script_engines/JsRT.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::jsrt {

struct Runtime;

// A callback owed to the host: a before-collect callback with its object, or an external object's finaliser.
struct PendingCallback {
    JsObjectBeforeCollectCallback beforeCollect = nullptr;
    JsRef ref = nullptr;
    void* state = nullptr;
    JsFinalizeCallback finalize = nullptr;
    void* data = nullptr;
};

class CollectQueue;

// The private data of every object of the shim's two classes starts with its kind, so that an object's record is
// told from its private data alone, without asking the engine for the object's class.
enum class RecordKind : std::uint8_t { External, Function };
struct PrivateRecord {
    explicit PrivateRecord(RecordKind made) noexcept : kind(made) {}
    const RecordKind kind;
};

// The private data of an external object or of a sentinel (the external object a plain object's before-collect
// callback hangs on). The engine's finaliser deletes it; the callback fields are read and written under the
// queue's lock, since the engine may finalise on any thread.
struct ExternalRecord : PrivateRecord {
    ExternalRecord() noexcept : PrivateRecord(RecordKind::External) {}
    void* data = nullptr;
    JsFinalizeCallback finalize = nullptr;
    JsObjectBeforeCollectCallback beforeCollect = nullptr;
    void* beforeCollectState = nullptr;
    JsRef ref = nullptr;  // what the callback reports: the object itself, or the plain object of a sentinel
    std::shared_ptr<CollectQueue> queue;
};

// Callbacks of collected objects wait here until a thread holds the context outside an engine call. Finalisers
// fill it from any thread.
class CollectQueue {
public:
    void Register(ExternalRecord* record, JsObjectBeforeCollectCallback callback, void* state, JsRef ref);
    // From the finaliser: the record's callbacks become pending (unless the runtime was disposed).
    void Collected(ExternalRecord* record) noexcept;
    // Takes the record's callback now, as if collected (the test hook); false when it has none.
    bool TakeAsCollected(ExternalRecord* record);
    std::vector<PendingCallback> TakePending();
    // For disposal: every pending callback, then every registered one; the queue takes no more afterwards.
    std::vector<PendingCallback> Close();

private:
    std::mutex mutex_;
    std::vector<PendingCallback> pending_;
    std::unordered_set<ExternalRecord*> registered_;
    bool closed_ = false;
};

struct PropertyId {
    JSStringRef name = nullptr;
};

struct Context {
    Runtime* runtime = nullptr;
    JSGlobalContextRef context = nullptr;
    JSValueRef pendingException = nullptr;  // protected while held
    JSObjectRef errorConstructor = nullptr;
    JSObjectRef dataViewConstructor = nullptr;
    JSObjectRef functionPrototype = nullptr;
    JSValueRef sentinelKey = nullptr;  // the symbol under which plain objects keep their sentinel
    std::atomic<std::thread::id> currentOn{};
    // Texts handed out by JsStringToPointer: they live until the native callback or the entry point ends.
    std::vector<std::unique_ptr<std::wstring>> keptTexts;
};

struct Runtime {
    JSContextGroupRef group = nullptr;
    JSClassRef externalClass = nullptr;
    JSClassRef functionClass = nullptr;
    std::vector<std::unique_ptr<Context>> contexts;
    std::mutex propertyMutex;
    std::unordered_map<std::u16string, std::unique_ptr<PropertyId>> propertyIds;
    std::shared_ptr<CollectQueue> queue = std::make_shared<CollectQueue>();
    std::atomic<bool> disposing{false};
    bool idleEnabled = false;
};

// The private data of a native function.
struct FunctionRecord : PrivateRecord {
    FunctionRecord(JsNativeFunction called, void* calledWith) noexcept
        : PrivateRecord(RecordKind::Function), function(called), state(calledWith) {}
    JsNativeFunction function = nullptr;
    void* state = nullptr;
};

// The thread's current context, or null.
Context*& CurrentContext() noexcept;
// Runs the callbacks of collected objects when the thread holds `context` outside an engine call.
void RunPendingCallbacks(Context& context);
// Engine calls on this thread in progress (callbacks run only at depth 0).
int& EngineCallDepth() noexcept;

// Takes the exception the engine reported, if any, as the context's pending one. True when there was one.
bool KeepException(Context& context, JSValueRef exception) noexcept;

// Texts: wide (UTF-32) to the engine's UTF-16 and back; a lone surrogate crosses unchanged both ways.
std::u16string WideToEngineText(const wchar_t* text, std::size_t length);
std::wstring EngineTextToWide(const JSChar* text, std::size_t length);
JSStringRef MakeEngineString(const wchar_t* text, std::size_t length);

const wchar_t* KeepText(Context& context, std::wstring text, std::size_t& length);
void ReleaseKeptTexts(Context& context, std::size_t mark) noexcept;

}  // namespace platform::jsrt

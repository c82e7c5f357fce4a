/*
 * Acts as the module loader for the JsRT engine: it loads the JavaScriptCore library, fills the
 * shared table of its functions and answers export lookups by name. LoadEngineModule has to run
 * before exports that use the library are called, since they go through the table that Api()
 * returns. Loading also records which library functions were found, and GetEngineExport withholds
 * an export whose needs are not met. Test hooks can change the path or hide one name.
 */
#include "platform/script_engines/JsRTEngine.h"

#include "jsrt/JsRTFunctions.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace platform::jsrt {

// What a module handle points to. kernel marks the module that answers only the stack query,
// resolved has a flag per library function, indexed by Jsc, and hidden is the name that was hidden
// at loading.
class EngineModule {
public:
    bool kernel = false;
    std::array<bool, static_cast<std::size_t>(Jsc::Count)> resolved{};
    std::string hidden;
};

namespace {

// Test hooks. Trivially destructible, so that a host torn down at exit can still bind its entries.
constexpr std::size_t kMaxExports = 64;
struct Hooks {
    std::mutex mutex;
    char libraryPath[512];
    char hidden[128];
    std::atomic<std::uint32_t> lookups[kMaxExports + 1];
};
constinit Hooks hooks{};

void CopyText(char* target, std::size_t size, const std::string& text) {
    // Longer text is cut to leave room for the terminator: a hidden name keeps at most 127
    // characters.
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// The counter of an export name: one per engine export, one for the stack query; null for other names.
std::atomic<std::uint32_t>* LookupCounter(const char* name) {
    if (std::strcmp(name, "GetCurrentThreadStackLimits") == 0) return &hooks.lookups[kMaxExports];
    std::size_t count = 0;
    const EngineExport* exports = EngineExports(count);
    // Exports beyond the first 64 would have no counter; the last element belongs to the stack
    // query.
    for (std::size_t i = 0; i < count && i < kMaxExports; ++i) {
        if (std::strcmp(exports[i].name, name) == 0) return &hooks.lookups[i];
    }
    return nullptr;
}

JscApi& MutableApi() {
    static JscApi api;
    return api;
}

void Resolve(ModuleHandle library, EngineModule& module) {
    // The table is shared by all modules and an entry once set is kept, so a later load from
    // another library only fills the gaps.
    JscApi& api = MutableApi();
    std::size_t index = 0;
// index follows the list, so its order must match the Jsc enumeration. A hidden name counts as
// unresolved for this module even if an earlier load already set its entry.
#define QDX_JSC_RESOLVE(name)                                                                                  \
    if (module.hidden != #name && api.name == nullptr) {                                                       \
        api.name = reinterpret_cast<decltype(api.name)>(GetProcAddress(library, #name));                     \
    }                                                                                                          \
    module.resolved[index++] = module.hidden != #name && api.name != nullptr;
    QDX_JSC_FUNCTIONS(QDX_JSC_RESOLVE)
#undef QDX_JSC_RESOLVE
}

void GetStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) { GetCurrentThreadStackLimits(lowLimit, highLimit); }

}  // namespace

const JscApi& Api() noexcept { return MutableApi(); }

const EngineModule* LoadEngineModule() noexcept {
    try {
        std::string path;
        auto module = std::make_unique<EngineModule>();
        {
            // The hooks are copied under the lock and the library is loaded without it, so a slow
            // load does not hold up the test setters.
            std::scoped_lock lock(hooks.mutex);
            path = hooks.libraryPath[0] == '\0' ? QDX_JAVASCRIPTCORE_LIBRARY : hooks.libraryPath;
            module->hidden = hooks.hidden;
        }
        // The path is absolute: the loader searches nothing.
        ModuleHandle library = LoadLibraryExW(Utf8ToWide(path).c_str(), 0);
        if (library == nullptr) return nullptr;
        Resolve(library, *module);
        return module.release();  // kept for the life of the process, as the library is
    } catch (...) {
        return nullptr;
    }
}

const EngineModule* LoadKernelModule() noexcept {
    static const EngineModule kernel{true, {}, {}};
    return &kernel;
}

void* GetEngineExport(const EngineModule* module, const char* name) noexcept {
    if (module == nullptr || name == nullptr) return nullptr;
    // Counted before the tests below, so lookups that fail count too.
    if (std::atomic<std::uint32_t>* counter = LookupCounter(name)) ++*counter;
    // This is the copy made at loading: a name hidden later affects only modules loaded after
    // that.
    if (module->hidden == name) return nullptr;
    if (module->kernel) {
        return std::strcmp(name, "GetCurrentThreadStackLimits") == 0 ? reinterpret_cast<void*>(&GetStackLimits)
                                                                       : nullptr;
    }
    std::size_t count = 0;
    const EngineExport* exports = EngineExports(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(exports[i].name, name) != 0) continue;
        // A missing library function takes away only the exports that list it: without
        // JSGarbageCollect, JsCollectGarbage and JsIdle are gone and the rest remain.
        for (Jsc needed : exports[i].Needs()) {
            if (!module->resolved[static_cast<std::size_t>(needed)]) return nullptr;
        }
        return exports[i].address;
    }
    return nullptr;
}

// Gives the bounds of the calling thread's stack; both stay 0 when the system cannot tell, which
// StackIsLow reads as no limit known.
void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) noexcept {
    *lowLimit = 0;
    *highLimit = 0;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
    void* base = nullptr;
    std::size_t size = 0;
    // The base is the lowest address of the stack, so the high limit is the base plus the size.
    if (::pthread_attr_getstack(&attributes, &base, &size) == 0) {
        *lowLimit = reinterpret_cast<ULONG_PTR>(base);
        *highLimit = *lowLimit + size;
    }
    ::pthread_attr_destroy(&attributes);
}

// Takes effect at the next LoadEngineModule; an empty path brings back the built-in one.
void SetEngineLibraryPathForTesting(const std::string& path) {
    std::scoped_lock lock(hooks.mutex);
    CopyText(hooks.libraryPath, sizeof hooks.libraryPath, path);
}

// Holds one name at a time, so a second call replaces the first.
void HideEngineExportForTesting(const std::string& name) {
    std::scoped_lock lock(hooks.mutex);
    CopyText(hooks.hidden, sizeof hooks.hidden, name);
}

std::uint32_t EngineExportLookupsForTesting(const std::string& name) {
    const std::atomic<std::uint32_t>* counter = LookupCounter(name.c_str());
    // 0 stands both for a name not looked up yet and for one without a counter.
    return counter != nullptr ? counter->load() : 0;
}

}  // namespace platform::jsrt

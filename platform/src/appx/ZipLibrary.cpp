/*
 * Binds libzip at run time and hands out one shared table of its functions. The first call to
 * LoadedZip runs Load and keeps the outcome in a static, which later calls return without loading
 * again. Load gives a table only if the library opens and each listed name resolves; otherwise it
 * reports the reason and gives nothing.
 */
#include "ZipLibrary.h"

#include "platform/trace/DebugOutput.h"

#include <dlfcn.h>

#include <cstdio>
#include <optional>

namespace platform::appx {
namespace {

// By soname, as the dynamic linker found it when the programs linked it.
constexpr char kZipSoname[] = "libzip.so.4";

std::optional<ZipLibrary> Load() noexcept {
    void* const library = ::dlopen(kZipSoname, RTLD_NOW | RTLD_LOCAL);
    char text[512];
    if (library == nullptr) {
        const char* why = ::dlerror();
        std::snprintf(text, sizeof text, "App packages unreadable: %s cannot be loaded: %s\n", kZipSoname,
                      why != nullptr ? why : "unknown reason");
        OutputDebugStringA(text);
        return std::nullopt;
    }
    ZipLibrary zip;
    struct Slot {
        const char* name;
        void** function;
    };
    // Pairs an exported name with the member it fills; a member of ZipLibrary without a row here
    // would stay null.
    const Slot slots[] = {
        {"zip_fdopen", reinterpret_cast<void**>(&zip.fdopen)},
        {"zip_discard", reinterpret_cast<void**>(&zip.discard)},
        {"zip_get_num_entries", reinterpret_cast<void**>(&zip.getNumEntries)},
        {"zip_stat_init", reinterpret_cast<void**>(&zip.statInit)},
        {"zip_stat_index", reinterpret_cast<void**>(&zip.statIndex)},
        {"zip_file_get_external_attributes", reinterpret_cast<void**>(&zip.fileGetExternalAttributes)},
        {"zip_fopen_index", reinterpret_cast<void**>(&zip.fopenIndex)},
        {"zip_fread", reinterpret_cast<void**>(&zip.fread)},
        {"zip_fclose", reinterpret_cast<void**>(&zip.fclose)},
    };
    for (const Slot& slot : slots) {
        *slot.function = ::dlsym(library, slot.name);
        // One missing name rejects the whole table, so a caller holding a table need not test
        // single pointers.
        if (*slot.function == nullptr) {
            std::snprintf(text, sizeof text, "App packages unreadable: %s lacks %s\n", kZipSoname, slot.name);
            OutputDebugStringA(text);
            ::dlclose(library);
            return std::nullopt;
        }
    }
    // Bound for the process: it stays loaded until the process ends.
    return zip;
}

}  // namespace

const ZipLibrary* LoadedZip() noexcept {
    // A failure is kept as well: the empty optional stays, and the load is not tried again.
    static const std::optional<ZipLibrary> zip = Load();
    return zip ? &*zip : nullptr;
}

}  // namespace platform::appx

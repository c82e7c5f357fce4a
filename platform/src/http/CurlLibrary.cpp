#include "CurlLibrary.h"

#include "platform/trace/DebugOutput.h"

#include <cstdio>
#include <memory>
#include <optional>

#include <dlfcn.h>

namespace platform::http {
namespace {

// By soname, as the dynamic linker found it when the programs linked it: a run that never makes a request does not
// pay for libcurl and the thirty libraries behind it at start-up.
constexpr char kCurlSoname[] = "libcurl.so.4";

struct LibraryClose {
    void operator()(void* library) const noexcept { ::dlclose(library); }
};
using UniqueLibrary = std::unique_ptr<void, LibraryClose>;

void ReportUnavailable(const char* what, const char* detail) noexcept {
    char text[512];
    std::snprintf(text, sizeof text, "HTTPS unavailable: %s %s: %s\n", kCurlSoname, what,
                  detail != nullptr ? detail : "unknown reason");
    OutputDebugStringA(text);
}

template <typename T>
bool Bind(void* library, const char* name, T& function) noexcept {
    function = reinterpret_cast<T>(::dlsym(library, name));
    if (function == nullptr) ReportUnavailable("lacks", name);
    return function != nullptr;
}

std::optional<CurlLibrary> Load() noexcept {
    UniqueLibrary library(::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        ReportUnavailable("cannot be loaded", ::dlerror());
        return std::nullopt;
    }
    decltype(&::curl_global_init) globalInit = nullptr;
    CurlLibrary curl;
    void* const handle = library.get();
    const bool bound = Bind(handle, "curl_global_init", globalInit) && Bind(handle, "curl_easy_init", curl.easyInit) &&
                       Bind(handle, "curl_easy_setopt", curl.easySetopt) &&
                       Bind(handle, "curl_easy_perform", curl.easyPerform) &&
                       Bind(handle, "curl_easy_getinfo", curl.easyGetinfo) &&
                       Bind(handle, "curl_easy_cleanup", curl.easyCleanup) &&
                       Bind(handle, "curl_slist_append", curl.slistAppend) &&
                       Bind(handle, "curl_slist_free_all", curl.slistFreeAll) && Bind(handle, "curl_url", curl.url) &&
                       Bind(handle, "curl_url_set", curl.urlSet) && Bind(handle, "curl_url_get", curl.urlGet) &&
                       Bind(handle, "curl_url_cleanup", curl.urlCleanup) && Bind(handle, "curl_free", curl.free);
    if (!bound) return std::nullopt;
    // Before any other call: the global set-up is not thread-safe in every libcurl, and here it runs exactly once.
    if (const CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "code %d", static_cast<int>(code));
        ReportUnavailable("refused its global set-up", detail);
        return std::nullopt;
    }
    // Set up for the process: it stays loaded until the process ends.
    static_cast<void>(library.release());
    return curl;
}

}  // namespace

const CurlLibrary* LoadedCurl() noexcept {
    static const std::optional<CurlLibrary> curl = Load();
    return curl ? &*curl : nullptr;
}

}  // namespace platform::http

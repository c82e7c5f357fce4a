// The libcurl functions the programs call, defined here rather than linked: each loads libcurl on first use and
// forwards to it. Without libcurl each fails as libcurl reports failure, so the callers' own error paths apply.
#include "CurlLibrary.h"

#include <cstdarg>

using platform::http::LoadedCurl;

namespace {

// What a function-pointer option is read as; the library reads it back as the callback type the option names.
using AnyFunction = void (*)();

CURLcode ForwardOption(decltype(&::curl_easy_setopt) setopt, CURL* handle, CURLoption option, va_list args) {
    // The option's number says which type the caller passed (as libcurl itself reads it).
    if (option < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, va_arg(args, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, va_arg(args, void*));
    if (option < CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(args, AnyFunction));
    if (option < CURLOPTTYPE_BLOB) return setopt(handle, option, va_arg(args, curl_off_t));
    if (option < CURLOPTTYPE_BLOB + 10000) return setopt(handle, option, va_arg(args, curl_blob*));
    return CURLE_UNKNOWN_OPTION;
}

}  // namespace

extern "C" {

CURL* curl_easy_init(void) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->easyInit() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto* curl = LoadedCurl();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode code = ForwardOption(curl->easySetopt, handle, option, args);
    va_end(args);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->easyPerform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto* curl = LoadedCurl();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    // Every kind of information is written through the one pointer the caller passes.
    va_list args;
    va_start(args, info);
    void* const out = va_arg(args, void*);
    va_end(args);
    return curl->easyGetinfo(handle, info, out);
}

// Releasing nothing never loads the library: destructors on the offline road run with empty handles.
void curl_easy_cleanup(CURL* handle) {
    if (handle == nullptr) return;
    if (const auto* curl = LoadedCurl()) curl->easyCleanup(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->slistAppend(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list == nullptr) return;
    if (const auto* curl = LoadedCurl()) curl->slistFreeAll(list);
}

CURLU* curl_url(void) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->urlSet(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    const auto* curl = LoadedCurl();
    return curl != nullptr ? curl->urlGet(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* url) {
    if (url == nullptr) return;
    if (const auto* curl = LoadedCurl()) curl->urlCleanup(url);
}

void curl_free(void* memory) {
    if (memory == nullptr) return;
    if (const auto* curl = LoadedCurl()) curl->free(memory);
}

}  // extern "C"

#pragma once

#include <curl/curl.h>

namespace platform::http {

// The libcurl functions this system calls, bound by name in the library loaded at run time.
struct CurlLibrary {
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// libcurl loaded, bound and globally initialised on the first call (once per process, thread-safe); null when it
// cannot be, the reason written once to the debug output.
const CurlLibrary* LoadedCurl() noexcept;

}  // namespace platform::http

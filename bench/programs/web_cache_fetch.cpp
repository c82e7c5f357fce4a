// web_cache_fetch: downloads one URL into a folder through the web cache, as a whole process, so that it can be
// timed against other programs that download the same URL.
//
//   web_cache_fetch <https URL> <folder>
//
// The machine root's settings (trusted authority, port for tests) apply as for the installer. Exit status 0 when
// the body is complete in the folder, 1 when the fetch failed, 2 on bad arguments.

#include "XmlUpdater/WebCache/WebCache.h"
#include "platform/text/TextEncoding.h"

#include <atomic>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: web_cache_fetch <https URL> <folder>\n");
        return 2;
    }
    try {
        XMLUpdater::v3::WebCache cache;
        const auto url = XMLUpdater::v3::UrlParts::Crack(platform::Utf8ToWide(argv[1]));
        std::atomic<bool> stop{false};
        cache.open(url, platform::Utf8ToWide(argv[2]))->fetch([](std::int64_t, std::uint64_t, std::uint32_t) {}, stop);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "web_cache_fetch: %s\n", error.what());
        return 1;
    }
}

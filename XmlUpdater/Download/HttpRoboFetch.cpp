#include "XmlUpdater/Download/HttpRoboFetch.h"

#include "XmlUpdater/Download/FetchResult.h"
#include "XmlUpdater/Download/HttpFetchConnection.h"
#include "XmlUpdater/Download/HttpFetcher.h"
#include "platform/native/Wait.h"

#include <mutex>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

std::mutex pauseMutex;
std::function<void(std::chrono::milliseconds)> pauseForTesting;

void Pause(std::chrono::milliseconds delay) {
    std::function<void(std::chrono::milliseconds)> pause;
    {
        std::scoped_lock lock(pauseMutex);
        pause = pauseForTesting;
    }
    if (pause) {
        pause(delay);
    } else {
        platform::Sleep(static_cast<std::uint32_t>(delay.count()));
    }
}

std::error_code FetchOnce(IFetchHandler& handler, const std::wstring& host, std::uint16_t port,
                          const std::string& target, const std::atomic<bool>& stop) {
    HttpFetchConnection connection(host, port);
    return HttpFetcher::fetch(connection, handler, target, stop);
}

}  // namespace

void SetRoboFetchPauseForTesting(std::function<void(std::chrono::milliseconds)> pause) {
    std::scoped_lock lock(pauseMutex);
    pauseForTesting = std::move(pause);
}

void http_robo_fetch(IFetchHandler& handler, const std::wstring& host, std::uint16_t port, const std::string& target,
                     const std::atomic<bool>& stop) {
    for (const std::chrono::milliseconds delay : kRoboFetchDelays) {
        if (delay.count() != 0) Pause(delay);
        std::error_code result;
        try {
            result = FetchOnce(handler, host, port, target, stop);
            // The cached bytes were of another entity and are gone: the whole body, at once.
            if (result == FetchError(kFetchValidatorChanged)) result = FetchOnce(handler, host, port, target, stop);
        } catch (const std::system_error& error) {
            // Only the fetch's own result is tried again: a handler's error that happens to be numbered 1 in its
            // category (the system's invalid function, an errno's EPERM) is no incomplete body.
            if (error.code() != FetchError(kFetchIncomplete)) throw;
            continue;
        }
        if (!result) return;
        if (result == FetchError(kFetchIncomplete)) continue;
        throw std::system_error(result, "Unexpected error encountered by http_robo_fetch()");
    }
    throw std::system_error(FetchError(kFetchIncomplete), "http_robo_fetch() tried 3 times to complete HTTP transaction");
}

}  // namespace XMLUpdater::v3

#pragma once

#include "XmlUpdater/tests/Support/HttpsTestServer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {

class TestCertificateAuthority;

// One version of a served resource: its bytes and validators (empty validators are not sent).
struct CachedResourceVersion {
    std::string body;
    std::string etag;
    std::string lastModified;
};

// A resource of the cache test server (see cache_test_server.py for the faults).
struct CachedResourceRoute {
    std::vector<CachedResourceVersion> versions;
    std::vector<int> versionByRequest;  // version served to the 1st, 2nd ... request; the last repeats
    std::vector<std::string> faults;    // fault of the 1st, 2nd ... request; none beyond the list
    std::string acceptRanges = "bytes";
    int status = 0;  // not 0: this status with an empty body instead of the resource
};

// One logged request.
struct LoggedRequest {
    std::string path;
    std::string range;
    std::string ifRange;
    std::string ifNoneMatch;
    std::string ifModifiedSince;
};

// The loopback HTTPS server for cache and resume tests, run as a child process in `folder`.
class CacheTestServer {
public:
    CacheTestServer(const std::filesystem::path& folder, const TestCertificateAuthority& authority);
    ~CacheTestServer();
    CacheTestServer(const CacheTestServer&) = delete;
    CacheTestServer& operator=(const CacheTestServer&) = delete;

    void SetRoute(const std::string& path, const CachedResourceRoute& route);
    std::uint16_t Port() const noexcept { return port_; }
    std::wstring Url(const std::string& path) const;
    // Every request logged so far for `path`, in order.
    std::vector<LoggedRequest> Requests(const std::string& path) const;

private:
    void WriteRoutes();

    std::filesystem::path folder_;
    platform::Process process_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::map<std::string, std::string> routes_;
    int bodyCount_ = 0;
};

}  // namespace XMLUpdater::v3::testing

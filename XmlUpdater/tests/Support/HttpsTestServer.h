#pragma once

#include "platform/process/Process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace XMLUpdater::v3::testing {

class TestCertificateAuthority;

// One canned reply of the loopback server (see tools/https-test-server).
struct HttpsTestRoute {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    // "normal", "slow", "truncate" (announces more than it sends, then closes), "drop" (resets before replying),
    // "drop_mid_body" (resets after half the body), "chunked" (no Content-Length).
    std::string mode = "normal";
    std::size_t chunkSize = 1024;
    int chunkDelayMs = 50;
    std::uint64_t extraLength = 100;
    std::optional<std::uint64_t> contentLength;
};

// A 200 answer with `body` and every other field as it starts.
inline HttpsTestRoute RouteWithBody(std::string body) {
    HttpsTestRoute route;
    route.body = std::move(body);
    return route;
}

// Runs the loopback HTTPS test server as a child process with a server certificate issued by `authority`, in
// `folder` (certificate, routes, request log). Stopped when the object goes. PlainHttp serves the same routes
// without TLS, for tests that show an http URL is refused.
class HttpsTestServer {
public:
    enum class Transport { Tls, PlainHttp };

    HttpsTestServer(const std::filesystem::path& folder, const TestCertificateAuthority& authority,
                    Transport transport = Transport::Tls);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    void SetRoute(const std::string& path, const HttpsTestRoute& route);
    std::uint16_t Port() const noexcept { return port_; }
    // "https://127.0.0.1:<port><path>" ("http://" for PlainHttp)
    std::wstring Url(const std::string& path) const;
    // How many requests for `path` (query included) the server has logged.
    int RequestCount(const std::string& path) const;
    // Waits until the server logged `count` requests for `path`; false when `bound` passes first.
    bool WaitForRequests(const std::string& path, int count, std::chrono::milliseconds bound) const;

private:
    void WriteRoutes();

    std::filesystem::path folder_;
    platform::Process process_;
    std::uint16_t port_ = 0;
    Transport transport_ = Transport::Tls;
    std::mutex routesLock_;
    std::map<std::string, std::string> routes_;  // path -> JSON object
    int bodyCount_ = 0;
};

// Runs one of the loopback server scripts of tools/ under python3 with `arguments` and waits until it has written
// its port, whole, to `portFile`. Throws, naming the server as `name`, when it cannot start, ends while starting or
// does not report its port in time.
struct LoopbackServer {
    platform::Process process;
    std::uint16_t port = 0;
};
LoopbackServer StartLoopbackServer(const std::vector<std::string>& arguments, const std::filesystem::path& portFile,
                                   const std::string& name);
// Ends a server that StartLoopbackServer started.
void StopLoopbackServer(platform::Process& process);

// Makes the downloads of this machine root trust the authority in `caFile` (the machine setting).
void TrustCertificateAuthority(const std::filesystem::path& caFile);

}  // namespace XMLUpdater::v3::testing

#pragma once

#include "platform/process/Process.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace XMLUpdater::v3::testing {
class TestCertificateAuthority;
}

namespace InstallCore::testing {

// Runs tools/update-service as a child process in `folder`, with a server certificate issued by `authority`, the
// demo products of the service (or `products`), the build's script key and the fault switches given. Stopped
// when the object goes. The install engine's tests use it to fetch scripts from the service too.
class UpdateServiceProcess {
public:
    struct Request {
        std::string path;     // as sent, query included
        std::string reqtype;  // empty for script requests
        std::map<std::string, std::string> parameters;  // decoded, reqtype left out
        std::string contentType;                         // the Content-Type header of a request
    };

    UpdateServiceProcess(const std::filesystem::path& folder,
                         const XMLUpdater::v3::testing::TestCertificateAuthority& authority,
                         const std::vector<std::string>& switches = {},
                         const std::filesystem::path& products = {});
    ~UpdateServiceProcess();
    UpdateServiceProcess(const UpdateServiceProcess&) = delete;
    UpdateServiceProcess& operator=(const UpdateServiceProcess&) = delete;

    std::uint16_t Port() const noexcept { return port_; }
    // "https://127.0.0.1:<port>/": what the ServiceUrl setting names.
    std::wstring BaseUrl() const;
    // Every request the service logged so far, in order.
    std::vector<Request> Requests() const;

private:
    std::filesystem::path folder_;
    platform::Process process_;
    std::uint16_t port_ = 0;
};

}  // namespace InstallCore::testing

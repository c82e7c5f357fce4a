#pragma once

#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace AnalyticsCore::testing {

// One request the collector recorded.
struct CollectedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    std::string decoded;  // the "avro" member as JSON text, empty when there is none
    std::string avroError;

    // The first header of that name (ASCII case ignored), or "<missing>".
    std::string Header(const std::string& name) const;
    int HeaderCount(const std::string& name) const;
};

// The loopback analytics collector (tools/analytics-collector) with a certificate of a test authority that this
// machine root is set to trust. Stopped when the object goes.
class AnalyticsCollector {
public:
    // `countOnly`: requests are recorded without headers or bodies and nothing is decoded. `extraArguments` go to
    // the collector's command line as they are (content serving).
    explicit AnalyticsCollector(const std::filesystem::path& folder, bool countOnly = false,
                                const std::vector<std::string>& extraArguments = {});
    ~AnalyticsCollector();
    AnalyticsCollector(const AnalyticsCollector&) = delete;
    AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;

    // The reply switches for connections accepted from now on (JSON object text, see the collector's help).
    void SetControl(const std::string& json);

    std::uint16_t Port() const noexcept { return port_; }
    std::wstring Url(const std::string& path) const;

    std::vector<CollectedRequest> Requests() const;
    int Connections() const;

private:
    std::vector<std::string> Lines() const;

    std::filesystem::path folder_;
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"Analytics Test Authority"};
    platform::Process process_;
    std::uint16_t port_ = 0;
};

}  // namespace AnalyticsCore::testing

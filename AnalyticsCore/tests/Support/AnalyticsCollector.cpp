#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace AnalyticsCore::testing {
namespace {

namespace fs = std::filesystem;

void WriteWhole(const fs::path& file, const std::string& text) {
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(partial, file);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

std::string CollectedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Lower(key) == Lower(name)) return value;
    }
    return "<missing>";
}

int CollectedRequest::HeaderCount(const std::string& name) const {
    int count = 0;
    for (const auto& header : headers) count += Lower(header.first) == Lower(name) ? 1 : 0;
    return count;
}

AnalyticsCollector::AnalyticsCollector(const fs::path& folder, bool countOnly,
                                       const std::vector<std::string>& extraArguments)
    : folder_(folder) {
    fs::create_directories(folder_);
    authority_.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
    authority_.WriteCertificate(folder_ / "authority.pem");
    XMLUpdater::v3::testing::TrustCertificateAuthority(folder_ / "authority.pem");
    SetControl("{}");
    std::vector<std::string> arguments = {QDX_ANALYTICS_COLLECTOR,
                                                "--cert",      (folder_ / "server.pem").string(),
                                                "--key",       (folder_ / "server-key.pem").string(),
                                                "--port-file", (folder_ / "port.txt").string(),
                                                "--log",       (folder_ / "requests.jsonl").string(),
                                                "--schema",    QDX_TELEMETRY_SCHEMA,
                                                "--control",   (folder_ / "control.json").string()};
    if (countOnly) arguments.emplace_back("--count-only");
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    auto server = XMLUpdater::v3::testing::StartLoopbackServer(arguments, folder_ / "port.txt", "collector");
    process_ = std::move(server.process);
    port_ = server.port;
}

AnalyticsCollector::~AnalyticsCollector() { XMLUpdater::v3::testing::StopLoopbackServer(process_); }

void AnalyticsCollector::SetControl(const std::string& json) { WriteWhole(folder_ / "control.json", json); }

std::wstring AnalyticsCollector::Url(const std::string& path) const {
    return L"https://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path.begin(), path.end());
}

std::vector<std::string> AnalyticsCollector::Lines() const {
    std::ifstream file(folder_ / "requests.jsonl", std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<CollectedRequest> AnalyticsCollector::Requests() const {
    std::vector<CollectedRequest> requests;
    for (const std::string& line : Lines()) {
        rapidjson::Document entry;
        entry.Parse(line.c_str());
        if (entry.HasParseError() || !entry.IsObject() || std::string(entry["kind"].GetString()) != "request") continue;
        CollectedRequest request;
        request.method = entry["method"].GetString();
        request.path = entry["path"].GetString();
        if (entry.HasMember("headers")) {
            for (const auto& header : entry["headers"].GetArray()) {
                request.headers.emplace_back(header[0].GetString(), header[1].GetString());
            }
        }
        if (entry.HasMember("body_hex")) request.body = FromHex(entry["body_hex"].GetString());
        if (entry.HasMember("avro")) {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            entry["avro"].Accept(writer);
            request.decoded = buffer.GetString();
        }
        if (entry.HasMember("avro_error")) request.avroError = entry["avro_error"].GetString();
        requests.push_back(std::move(request));
    }
    return requests;
}

int AnalyticsCollector::Connections() const {
    int count = 0;
    for (const std::string& line : Lines()) count += line.find("\"connection\"") != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace AnalyticsCore::testing

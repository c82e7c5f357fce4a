#include "InstallCore/tests/UpdateCheck/UpdateServiceProcess.h"

#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/testing/FileInspection.h"
#include "platform/text/TextEncoding.h"

#include <rapidjson/document.h>

#include <sstream>
#include <stdexcept>

#ifndef QDX_UPDATE_SERVICE
#error "QDX_UPDATE_SERVICE names the update service script"
#endif

namespace InstallCore::testing {

namespace fs = std::filesystem;

UpdateServiceProcess::UpdateServiceProcess(const fs::path& folder,
                                           const XMLUpdater::v3::testing::TestCertificateAuthority& authority,
                                           const std::vector<std::string>& switches, const fs::path& products)
    : folder_(folder) {
    fs::create_directories(folder_);
    authority.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
    std::vector<std::string> arguments = {
        QDX_UPDATE_SERVICE,
        "--cert",       (folder_ / "server.pem").string(),
        "--key",        (folder_ / "server-key.pem").string(),
        "--products",   products.empty() ? std::string(QDX_UPDATE_SERVICE_PRODUCTS) : products.string(),
        "--script-key", QDX_SCRIPT_SIGNING_KEY,
        "--port-file",  (folder_ / "port.txt").string(),
        "--log",        (folder_ / "requests.log").string()};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    XMLUpdater::v3::testing::LoopbackServer server =
        XMLUpdater::v3::testing::StartLoopbackServer(arguments, folder_ / "port.txt", "update service");
    process_ = std::move(server.process);
    port_ = server.port;
}

UpdateServiceProcess::~UpdateServiceProcess() { XMLUpdater::v3::testing::StopLoopbackServer(process_); }

std::wstring UpdateServiceProcess::BaseUrl() const {
    return platform::Utf8ToWide("https://127.0.0.1:" + std::to_string(port_) + "/");
}

std::vector<UpdateServiceProcess::Request> UpdateServiceProcess::Requests() const {
    std::vector<Request> requests;
    std::istringstream log(platform::testing::FileContent(folder_ / "requests.log"));
    for (std::string line; std::getline(log, line);) {
        rapidjson::Document entry;
        entry.Parse(line.c_str(), line.size());
        if (entry.HasParseError() || !entry.IsObject()) throw std::runtime_error("unreadable log line: " + line);
        Request request;
        if (entry.HasMember("path") && entry["path"].IsString()) request.path = entry["path"].GetString();
        if (entry.HasMember("reqtype") && entry["reqtype"].IsString()) request.reqtype = entry["reqtype"].GetString();
        if (entry.HasMember("content_type") && entry["content_type"].IsString()) {
            request.contentType = entry["content_type"].GetString();
        }
        if (entry.HasMember("parameters") && entry["parameters"].IsObject()) {
            for (const auto& member : entry["parameters"].GetObject()) {
                if (member.value.IsString()) request.parameters[member.name.GetString()] = member.value.GetString();
            }
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

}  // namespace InstallCore::testing

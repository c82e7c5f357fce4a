#include "InstallCore/tests/UpdateCheck/UpdateServiceProcess.h"

#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/TextEncoding.h"
#include "platform/Wait.h"

#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef QDX_UPDATE_SERVICE
#error "QDX_UPDATE_SERVICE names the update service script"
#endif

namespace InstallCore::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kStartBound{30};
constexpr std::uint32_t kPollSliceMs = 20;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits one slice on the child's end; true when it has ended.
bool ChildEnded(const platform::Process& process, std::uint32_t milliseconds) {
    const int handle = process.PidFd();
    return platform::WaitForMultipleObjectsEx(1, &handle, false, milliseconds, false) == platform::WAIT_OBJECT_0;
}

}  // namespace

UpdateServiceProcess::UpdateServiceProcess(const fs::path& folder,
                                           const XMLUpdater::v3::testing::TestCertificateAuthority& authority,
                                           const std::vector<std::string>& switches, const fs::path& products)
    : folder_(folder) {
    fs::create_directories(folder_);
    authority.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
    platform::ProcessOptions options;
    options.arguments = {QDX_UPDATE_SERVICE,
                         "--cert",       (folder_ / "server.pem").string(),
                         "--key",        (folder_ / "server-key.pem").string(),
                         "--products",   products.empty() ? std::string(QDX_UPDATE_SERVICE_PRODUCTS) : products.string(),
                         "--script-key", QDX_SCRIPT_SIGNING_KEY,
                         "--port-file",  (folder_ / "port.txt").string(),
                         "--log",        (folder_ / "requests.log").string()};
    options.arguments.insert(options.arguments.end(), switches.begin(), switches.end());
    std::error_code error;
    process_ = platform::Process::Start("/usr/bin/python3", options, error);
    if (!process_.IsValid()) throw std::runtime_error("cannot start the update service: " + error.message());

    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadText(folder_ / "port.txt");
        if (!text.empty() && text.back() == '\n') {
            port_ = static_cast<std::uint16_t>(std::stoi(text));
            return;
        }
        if (ChildEnded(process_, kPollSliceMs)) throw std::runtime_error("the update service ended while starting");
    }
    process_.Terminate();
    throw std::runtime_error("the update service did not report its port in time");
}

UpdateServiceProcess::~UpdateServiceProcess() {
    if (process_.IsValid()) {
        process_.Terminate();
        process_.Wait(std::chrono::seconds(10));
    }
}

std::wstring UpdateServiceProcess::BaseUrl() const {
    return platform::Utf8ToWide("https://127.0.0.1:" + std::to_string(port_) + "/");
}

std::vector<UpdateServiceProcess::Request> UpdateServiceProcess::Requests() const {
    std::vector<Request> requests;
    std::istringstream log(ReadText(folder_ / "requests.log"));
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

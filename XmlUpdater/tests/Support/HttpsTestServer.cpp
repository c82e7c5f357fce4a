/*
 * Runs a Python loopback web server as a child process and talks to it through files in one
 * folder. The constructor writes the certificate, the key and an empty route list before the child
 * starts, then waits for the child to report its port. From then on SetRoute replaces the route
 * list, while RequestCount and WaitForRequests read the log. The destructor ends the child, and
 * the start and stop helpers also work alone for other server scripts.
 */
#include "XmlUpdater/tests/Support/HttpsTestServer.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/native/Wait.h"
#include "platform/registry/Registry.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/text/TextEncoding.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef QDX_HTTPS_TEST_SERVER
#error "QDX_HTTPS_TEST_SERVER names the test server script"
#endif

namespace XMLUpdater::v3::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kStartBound{30};
constexpr std::uint32_t kPollSliceMs = 20;

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Reading as unsigned char keeps UTF-8 bytes of 0x80 and above out of the control character
    // branch, so they pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

void WriteWhole(const fs::path& path, const std::string& text) {
    // The text goes to a neighbouring file first and is renamed over the target, so a reader sees
    // either the old content or the new, not a half-written file. The inner scope closes the
    // stream before the rename.
    const fs::path partial = fs::path(path.string() + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, path);
}

// Waits one slice on the child's end; true when it has ended.
bool ChildEnded(platform::Process& process, std::uint32_t milliseconds) {
    // A pidfd becomes ready when its process exits, so the wait needs no signal handler and does
    // not reap the child.
    const int handle = process.PidFd();
    return platform::WaitForMultipleObjectsEx(1, &handle, false, milliseconds, false) == platform::WAIT_OBJECT_0;
}

}  // namespace

HttpsTestServer::HttpsTestServer(const fs::path& folder, const TestCertificateAuthority& authority,
                                 Transport transport)
    : folder_(folder), transport_(transport) {
    fs::create_directories(folder_);
    authority.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
    // With no routes set yet this writes an empty object, so the file named by --routes exists
    // before the child starts.
    WriteRoutes();
    std::vector<std::string> arguments = {
        QDX_HTTPS_TEST_SERVER,
        "--cert",      (folder_ / "server.pem").string(),
        "--key",       (folder_ / "server-key.pem").string(),
        "--routes",    (folder_ / "routes.json").string(),
        "--port-file", (folder_ / "port.txt").string(),
        "--log",       (folder_ / "requests.log").string()};
    // The certificate arguments stay in the list for plain HTTP too; this flag is the one
    // difference.
    if (transport_ == Transport::PlainHttp) arguments.push_back("--plain");
    LoopbackServer server = StartLoopbackServer(arguments, folder_ / "port.txt", "test server");
    // The child must move into the member, because the destructor stops whatever process_ holds.
    process_ = std::move(server.process);
    port_ = server.port;
}

HttpsTestServer::~HttpsTestServer() { StopLoopbackServer(process_); }

LoopbackServer StartLoopbackServer(const std::vector<std::string>& arguments, const fs::path& portFile,
                                   const std::string& name) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    std::error_code error;
    LoopbackServer server;
    server.process = platform::Process::Start("/usr/bin/python3", options, error);
    if (!server.process.IsValid()) throw std::runtime_error("cannot start the " + name + ": " + error.message());

    // The steady clock keeps the bound right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = platform::testing::FileContent(portFile);
        // The final newline marks the number as complete: without it a half-written "54" of
        // "54321" would pass as a port. Any text ending in a newline is taken at once, so the file
        // must not hold an older port.
        if (!text.empty() && text.back() == '\n') {
            server.port = static_cast<std::uint16_t>(std::stoi(text));
            return server;
        }
        // The wait on the child is also the pause between two reads of the port file, and a child
        // that dies is reported at once instead of after the full bound.
        if (ChildEnded(server.process, kPollSliceMs)) throw std::runtime_error("the " + name + " ended while starting");
    }
    server.process.Terminate();
    throw std::runtime_error("the " + name + " did not report its port in time");
}

void StopLoopbackServer(platform::Process& process) {
    // A handle that never got a process, or no longer holds one, is skipped.
    if (process.IsValid()) {
        process.Terminate();
        process.Wait(std::chrono::seconds(10));
    }
}

void HttpsTestServer::SetRoute(const std::string& path, const HttpsTestRoute& route) {
    // The lock covers the body counter, the route map and the rewriting of the route file, so
    // concurrent calls cannot mix their writes.
    std::scoped_lock lock(routesLock_);
    // Each call gets a new body file, even for a path set before, so a reply still using the older
    // route keeps its body intact.
    const fs::path bodyFile = folder_ / ("body-" + std::to_string(++bodyCount_) + ".bin");
    // The body must be on disk before the route list names it.
    WriteWhole(bodyFile, route.body);
    std::ostringstream json;
    json << "{\"status\": " << route.status << ", \"mode\": " << JsonString(route.mode)
         << ", \"body_file\": " << JsonString(bodyFile.string()) << ", \"chunk_size\": " << route.chunkSize
         << ", \"chunk_delay_ms\": " << route.chunkDelayMs << ", \"extra_length\": " << route.extraLength;
    // The key is left out when no length is set, which keeps "not given" distinct from a length of
    // 0.
    if (route.contentLength) json << ", \"content_length\": " << *route.contentLength;
    json << ", \"headers\": {";
    bool first = true;
    for (const auto& [name, value] : route.headers) {
        json << (first ? "" : ", ") << JsonString(name) << ": " << JsonString(value);
        first = false;
    }
    json << "}}";
    // A second call for the same path replaces its route.
    routes_[path] = json.str();
    WriteRoutes();
}

void HttpsTestServer::WriteRoutes() {
    // Callers other than the constructor hold routesLock_. The values are finished JSON objects
    // and go in unquoted; an empty map gives "{}".
    std::string json = "{";
    bool first = true;
    for (const auto& [path, route] : routes_) {
        json += (first ? "" : ",\n") + JsonString(path) + ": " + route;
        first = false;
    }
    json += "}\n";
    WriteWhole(folder_ / "routes.json", json);
}

std::wstring HttpsTestServer::Url(const std::string& path) const {
    const char* scheme = transport_ == Transport::PlainHttp ? "http" : "https";
    // Nothing is put between port and path, so the path must bring its own leading slash. The host
    // is the address that the server certificate names.
    return platform::Utf8ToWide(std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path);
}

int HttpsTestServer::RequestCount(const std::string& path) const {
    std::istringstream log(platform::testing::FileContent(folder_ / "requests.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) {
        // The whole line must match, so "GET /a" does not count a request for "/a?x=1", nor one
        // with another method.
        if (line == "GET " + path) ++count;
    }
    return count;
}

bool HttpsTestServer::WaitForRequests(const std::string& path, int count, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The log is read before the clock, so a count already reached succeeds even with a bound of
    // zero.
    while (RequestCount(path) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waiting on the child's end doubles as a bounded pause that ends early if the server dies.
        auto& process = const_cast<platform::Process&>(process_);
        // The child may have logged a last request between the count above and its end, so the log
        // is read once more.
        if (ChildEnded(process, kPollSliceMs)) return RequestCount(path) >= count;
    }
    return true;
}

void TrustCertificateAuthority(const fs::path& caFile) {
    platform::testing::RegistryKey key;
    // Creating also opens a key that already exists, so repeated calls work and the last file
    // wins.
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kDownloadSettingsKey, 0, nullptr, 0,
                                 platform::KEY_SET_VALUE, nullptr, key.Out(), nullptr) != platform::ERROR_SUCCESS) {
        throw std::runtime_error("cannot create the download settings key");
    }
    const std::vector<std::uint8_t> data = platform::testing::Utf16SzBytes(platform::WideToUtf16(
        platform::Utf8ToWide(caFile.string())));
    // The size is given in bytes, not characters, which is why the string was first turned into a
    // byte vector.
    if (platform::RegSetValueEx(key.Get(), kTrustedCaFileValue, 0, platform::REG_SZ, data.data(),
                                static_cast<platform::DWORD>(data.size())) != platform::ERROR_SUCCESS) {
        throw std::runtime_error("cannot set the trusted CA file");
    }
}

}  // namespace XMLUpdater::v3::testing

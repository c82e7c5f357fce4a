/*
 * Runs the cache test server script as a child process and exchanges data with it through files in
 * one folder. The constructor writes the certificate, an empty route table and an empty log, then
 * starts the server and takes over its port. SetRoute stores body files and rewrites the route
 * table, and Requests parses the log. The destructor stops the process.
 */
#include "XmlUpdater/tests/Support/CacheTestServer.h"

#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/testing/FileInspection.h"
#include "platform/text/TextEncoding.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QDX_CACHE_TEST_SERVER
#error "QDX_CACHE_TEST_SERVER names the cache test server script"
#endif

namespace XMLUpdater::v3::testing {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) {
    std::string out = "\"";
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

// Writes a neighbouring file and renames it over the target, so a process that opens the target
// sees the old or the new text, never half of it. The inner block closes the stream before the
// rename.
void WriteWhole(const fs::path& path, const std::string& text) {
    const fs::path partial = fs::path(path.string() + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, path);
}

// Keeps empty fields, so a header that was not sent does not shift the ones behind it: "a", tab,
// tab, "b" gives "a", "" and "b". An empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

CacheTestServer::CacheTestServer(const fs::path& folder, const TestCertificateAuthority& authority) : folder_(folder) {
    fs::create_directories(folder_);
    authority.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
    WriteRoutes();
    // Clears what an earlier server in the same folder may have logged, so Requests starts from
    // nothing.
    WriteWhole(folder_ / "requests.log", "");
    LoopbackServer server = StartLoopbackServer(
        {QDX_CACHE_TEST_SERVER, "--cert", (folder_ / "server.pem").string(), "--key",
         (folder_ / "server-key.pem").string(), "--routes", (folder_ / "routes.json").string(), "--port-file",
         (folder_ / "port.txt").string(), "--log", (folder_ / "requests.log").string()},
        folder_ / "port.txt", "cache test server");
    process_ = std::move(server.process);
    port_ = server.port;
}

CacheTestServer::~CacheTestServer() { StopLoopbackServer(process_); }

// Replaces any earlier route for the path. The lock covers the body counter, the route map and the
// files written from them, so tests may call this from several threads.
void CacheTestServer::SetRoute(const std::string& path, const CachedResourceRoute& route) {
    std::scoped_lock lock(lock_);
    std::ostringstream json;
    json << "{\"versions\": [";
    for (std::size_t i = 0; i < route.versions.size(); ++i) {
        // The counter never goes back, so each version gets a new file and a body that the server
        // may still be reading is not overwritten. Bodies are written before the route table that
        // names them.
        const fs::path bodyFile = folder_ / ("body-" + std::to_string(++bodyCount_) + ".bin");
        WriteWhole(bodyFile, route.versions[i].body);
        json << (i == 0 ? "" : ", ") << "{\"body_file\": " << Quoted(bodyFile.string())
             << ", \"etag\": " << Quoted(route.versions[i].etag)
             << ", \"last_modified\": " << Quoted(route.versions[i].lastModified) << "}";
    }
    json << "], \"version_by_request\": [";
    for (std::size_t i = 0; i < route.versionByRequest.size(); ++i) {
        json << (i == 0 ? "" : ", ") << route.versionByRequest[i];
    }
    json << "], \"faults\": [";
    for (std::size_t i = 0; i < route.faults.size(); ++i) json << (i == 0 ? "" : ", ") << Quoted(route.faults[i]);
    json << "], \"accept_ranges\": " << Quoted(route.acceptRanges) << ", \"status\": " << route.status << "}";
    routes_[path] = json.str();
    WriteRoutes();
}

// The table is rewritten as a whole, since the file holds the routes of every path. It takes no
// lock itself: SetRoute already holds lock_, and std::mutex must not be locked twice by one
// thread.
void CacheTestServer::WriteRoutes() {
    std::string json = "{";
    bool first = true;
    for (const auto& [path, route] : routes_) {
        json += (first ? "" : ",\n") + Quoted(path) + ": " + route;
        first = false;
    }
    WriteWhole(folder_ / "routes.json", json + "}\n");
}

// The path follows the port directly, so it must begin with a slash.
std::wstring CacheTestServer::Url(const std::string& path) const {
    return platform::Utf8ToWide("https://127.0.0.1:" + std::to_string(port_) + path);
}

// Reads the log anew on each call, so the result covers requests logged up to that moment.
std::vector<LoggedRequest> CacheTestServer::Requests(const std::string& path) const {
    std::vector<LoggedRequest> requests;
    std::istringstream log(platform::testing::FileContent(folder_ / "requests.log"));
    for (std::string line; std::getline(log, line);) {
        const std::vector<std::string> fields = SplitTabs(line);
        // Skips lines with fewer than six fields, such as one still being written, before indexing
        // into them. The first field is not used; the path must match exactly.
        if (fields.size() < 6 || fields[1] != path) continue;
        requests.push_back({fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return requests;
}

}  // namespace XMLUpdater::v3::testing

/*
 * Runs a Python responder script as a child process and hands out its loopback URL. The
 * constructor turns the options into command-line arguments, starts the script and polls a port
 * file until the script has written its port there, so a constructed object has its URL. A child
 * that ends early or stays silent makes the constructor throw. The destructor ends the child, so
 * the object must outlive the requests sent to its URL.
 */
#pragma once
// Test support: the loopback legacy timestamp responder (tools/legacy-timestamp-server) for the life of the object.
// osslsigncode's "-t <Url()>" then adds an RSA countersignature by the given certificate.

#include "platform/native/Wait.h"
#include "platform/process/Process.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef QDX_LEGACY_TIMESTAMP_SERVER
#error "QDX_LEGACY_TIMESTAMP_SERVER names the responder script"
#endif

namespace platform::testing {

struct LegacyTimestampOptions {
    std::filesystem::path certificate;   // PEM of the countersigner (a time-stamping certificate)
    std::filesystem::path key;
    std::filesystem::path chain;         // further certificates for the signature's bag (optional)
    // Passed to the script as decimal seconds; when empty, no --time argument is given.
    std::optional<std::time_t> signingTime;
    bool noSigningTime = false;          // leave the signing-time attribute out
    bool wrongDigest = false;            // a message digest over other bytes: the countersignature does not verify
};

class LegacyTimestampServer {
public:
    LegacyTimestampServer(const std::filesystem::path& folder, const LegacyTimestampOptions& options) {
        std::filesystem::create_directories(folder);
        const auto portFile = folder / "timestamp-port.txt";
        // A port file left in the folder by an earlier run would be taken for this responder's
        // port, so it goes before the start.
        std::filesystem::remove(portFile);
        ProcessOptions start;
        start.arguments = {QDX_LEGACY_TIMESTAMP_SERVER, "--cert", options.certificate.string(), "--key",
                           options.key.string(), "--port-file", portFile.string()};
        if (!options.chain.empty()) start.arguments.insert(start.arguments.end(), {"--chain", options.chain.string()});
        if (options.signingTime) {
            start.arguments.insert(start.arguments.end(), {"--time", std::to_string(*options.signingTime)});
        }
        if (options.noSigningTime) start.arguments.push_back("--no-signing-time");
        if (options.wrongDigest) start.arguments.push_back("--wrong-digest");
        std::error_code error;
        process_ = Process::Start("/usr/bin/python3", start, error);
        if (!process_.IsValid()) throw std::runtime_error("cannot start the timestamp responder: " + error.message());

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The line end marks the number as complete: a read that catches only "80" of "8080\n"
            // is not used, and the next round reads the file again.
            if (!text.empty() && text.back() == '\n') {
                url_ = "http://127.0.0.1:" + std::to_string(std::stoi(text)) + "/";
                return;
            }
            const int handle = process_.PidFd();
            // Waiting up to 20 ms on the child's handle is both the pause between two polls and
            // the check that the child still runs.
            if (WaitForMultipleObjectsEx(1, &handle, false, 20, false) == WAIT_OBJECT_0) {
                throw std::runtime_error("the timestamp responder ended while starting");
            }
        }
        // The destructor does not run for an object whose constructor throws, so the child is
        // ended here.
        process_.Terminate();
        throw std::runtime_error("the timestamp responder did not report its port in time");
    }

    ~LegacyTimestampServer() {
        if (process_.IsValid()) {
            process_.Terminate();
            process_.Wait(std::chrono::seconds(10));
        }
    }

    // Two objects sharing one child would let the first destructor end the responder under the
    // other.
    LegacyTimestampServer(const LegacyTimestampServer&) = delete;
    LegacyTimestampServer& operator=(const LegacyTimestampServer&) = delete;

    const std::string& Url() const noexcept { return url_; }

private:
    Process process_;
    std::string url_;
};

}  // namespace platform::testing

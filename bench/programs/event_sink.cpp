// A loopback HTTPS collector that only counts: every request is read whole (headers and a Content-Length body) and
// answered 200 with "{}" on a kept-alive connection; GET /count answers the number of other requests so far. The
// telemetry benchmark's collector, so that the collector's own cost stays out of both sides' figures.
//
//     event_sink --cert server.pem --key server-key.pem --port-file port.txt
//
// It listens on 127.0.0.1, port 0, writes the port to --port-file (whole, then renamed) and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Accepts TLS connections on loopback and gives each its own detached thread, which reads requests
// one after another from a growing buffer and answers them until the peer stops or a limit is
// passed. The threads share the TLS context and the request counter. The port is published only
// once the socket is listening, so whoever reads the file can connect straight away.
constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Atomic because connection threads raise and read it concurrently.
std::atomic<std::uint64_t> requests{0};

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Case-insensitive search for the Content-Length header's value; 0 when there is none.
std::size_t ContentLength(const std::string& head) {
    // The leading line break ties the match to the start of a header line, so a longer name ending
    // in content-length does not match.
    static const char kName[] = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const auto at = lower.find(kName);
    if (at == std::string::npos) return 0;
    // Lowering keeps the length, so the offset also fits head. sizeof counts the terminating zero,
    // hence the minus 1; strtoull skips blanks and stops at the line break.
    return static_cast<std::size_t>(std::strtoull(head.c_str() + at + sizeof kName - 1, nullptr, 10));
}

bool WriteAll(SSL* ssl, const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// Owns fd and closes it on both ways out, because SSL_set_fd leaves closing to the caller.
void Serve(int fd, SSL_CTX* context) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ::close(fd);
        return;
    }
    std::string buffer;
    char chunk[16 * 1024];
    while (true) {
        std::size_t end = buffer.find("\r\n\r\n");
        while (end == std::string::npos) {
            // Tested before each read, so the buffer can pass the limit by up to one chunk.
            if (buffer.size() > kMaxHeader) break;
            const int got = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
            end = buffer.find("\r\n\r\n");
        }
        if (end == std::string::npos) break;
        // Keeps the last header's line break and drops the blank line.
        const std::string head = buffer.substr(0, end + 2);
        const std::size_t length = ContentLength(head);
        if (length > kMaxBody) break;
        // With the blank line found at 100 and a length of 20, the request takes 124 bytes.
        const std::size_t whole = end + 4 + length;
        while (buffer.size() < whole) {
            const int got = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        // A request cut short is neither counted nor answered.
        if (buffer.size() < whole) break;
        // Bytes beyond this request stay, as they begin the next one.
        buffer.erase(0, whole);
        std::string reply = "{}";
        if (head.rfind("GET /count ", 0) == 0) {
            reply = std::to_string(requests.load());
        } else {
            // Counted before the reply goes out, so a client that has its reply finds the request
            // in a later count.
            ++requests;
        }
        if (!WriteAll(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(reply.size()) + "\r\n\r\n" + reply)) {
            break;
        }
    }
    SSL_shutdown(ssl.get());
    ::close(fd);
}

const char* Argument(int argc, char** argv, const char* name) {
    // Stops one short of the end, so a name without a value after it counts as absent.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* cert = Argument(argc, argv, "--cert");
    const char* key = Argument(argc, argv, "--key");
    const char* portFile = Argument(argc, argv, "--port-file");
    if (cert == nullptr || key == nullptr || portFile == nullptr) {
        std::fputs("usage: event_sink --cert server.pem --key server-key.pem --port-file port.txt\n", stderr);
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system choose; getsockname then puts the chosen port into
    // address.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("event_sink: listen");
        return 1;
    }
    {
        const std::string partial = std::string(portFile) + ".partial";
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the rename.
        std::ofstream(partial) << ntohs(address.sin_port) << '\n';
        std::filesystem::rename(partial, portFile);
    }
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Sends small replies at once instead of holding them back to be merged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(Serve, fd, context).detach();
    }
}

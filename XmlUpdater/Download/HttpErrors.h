#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

typedef void CURL;

namespace XMLUpdater::v3 {

// The error numbers downloads report, with the values the Windows HTTP stack gives them, so that hosts and logs
// read alike on every platform.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr std::uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr std::uint32_t kErrorWinHttpInvalidUrl = 12005;
inline constexpr std::uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kErrorWinHttpNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorWinHttpOperationCancelled = 12017;
inline constexpr std::uint32_t kErrorWinHttpIncorrectHandleState = 12019;
inline constexpr std::uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr std::uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr std::uint32_t kErrorWinHttpHeaderNotFound = 12150;
inline constexpr std::uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorWinHttpUnableToDownloadScript = 12167;
inline constexpr std::uint32_t kErrorWinHttpAutodetectionFailed = 12180;
inline constexpr std::uint32_t kErrorWinHttpSecureFailure = 12175;

// What libcurl says about a failed transfer (its error buffer, CURLOPT_ERRORBUFFER): it tells apart failures that
// share a code. Neither copied nor moved, so the transfer it is attached to always writes into this one.
class TransferErrorText {
public:
    static constexpr std::size_t kSize = 256;  // CURL_ERROR_SIZE

    TransferErrorText() = default;
    TransferErrorText(const TransferErrorText&) = delete;
    TransferErrorText& operator=(const TransferErrorText&) = delete;

    // Makes `transfer` write the text of its failures here (emptied as each transfer starts); false when libcurl
    // refuses. The object must outlive the transfer handle's use of it.
    bool AttachTo(CURL* transfer) noexcept;
    const char* Text() const noexcept { return text_; }

private:
    char text_[kSize] = {};
};

// The error number for a failed libcurl transfer (its CURLcode). `osError` is the socket error the transfer saw
// (CURLINFO_OS_ERRNO) and `errorText` what libcurl said about it: a TLS handshake that failed because the
// connection was reset, cut or closed by the peer is a connection error (12030), not a secure-channel failure.
std::uint32_t HttpErrorFromCurl(int curlCode, long osError = 0, std::string_view errorText = {}) noexcept;
// The same for a failed transfer of `transfer`, with the socket error that transfer saw and its error text.
std::uint32_t HttpErrorOfTransfer(CURL* transfer, int curlCode, std::string_view errorText = {}) noexcept;

// Whether a libcurl failure happened while reaching the server (name, connection, TLS), before any reply.
bool IsCurlConnectError(int curlCode) noexcept;

}  // namespace XMLUpdater::v3

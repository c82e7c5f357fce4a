/*
 * Translates libcurl's result codes into the WinHTTP numbers that downloads report. The code alone
 * is not enough for a failed TLS handshake, so the socket error and libcurl's error text are
 * weighed first and the plain mapping follows. The text comes from a buffer that is attached to
 * the handle before the transfer and read after it.
 */
#include "XmlUpdater/Download/HttpErrors.h"

#include <curl/curl.h>

#include <cerrno>
#include <string_view>

namespace XMLUpdater::v3 {
namespace {

// Socket errors that end a connection which had been made: the peer or the path cut it.
bool IsConnectionCut(long osError) noexcept {
    return osError == ECONNRESET || osError == EPIPE || osError == ECONNABORTED || osError == ETIMEDOUT;
}

// libcurl's TLS layer says SSL_ERROR_SYSCALL when the handshake ended in the transport rather than in TLS (no alert,
// no certificate refused); without a socket error that is the peer closing the connection, before or during the
// handshake. Nothing of the server's certificate was judged.
bool IsClosedByPeer(long osError, std::string_view errorText) noexcept {
    return osError == 0 && errorText.find("SSL_ERROR_SYSCALL") != std::string_view::npos;
}

}  // namespace

// libcurl is given only the buffer's address, not its size, so a smaller buffer would be overrun.
static_assert(TransferErrorText::kSize >= CURL_ERROR_SIZE, "libcurl writes up to CURL_ERROR_SIZE bytes");

bool TransferErrorText::AttachTo(CURL* transfer) noexcept {
    return transfer != nullptr && curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, text_) == CURLE_OK;
}

std::uint32_t HttpErrorFromCurl(int curlCode, long osError, std::string_view errorText) noexcept {
    // This has to come before the switch, which maps the same code to a secure-channel failure.
    // For example, CURLE_SSL_CONNECT_ERROR with ECONNRESET gives 12030, while with osError 0 and a
    // text without SSL_ERROR_SYSCALL it falls through to 12175.
    if (curlCode == CURLE_SSL_CONNECT_ERROR && (IsConnectionCut(osError) || IsClosedByPeer(osError, errorText))) {
        return kErrorWinHttpConnectionError;
    }
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_OK:
            return 0;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kErrorWinHttpUnrecognizedScheme;
        case CURLE_URL_MALFORMAT:
            return kErrorWinHttpInvalidUrl;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return kErrorWinHttpNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kErrorWinHttpCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kErrorWinHttpTimeout;
        case CURLE_OUT_OF_MEMORY:
            return kErrorNotEnoughMemory;
        case CURLE_ABORTED_BY_CALLBACK:
            return kErrorWinHttpOperationCancelled;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return kErrorWinHttpSecureFailure;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return kErrorWinHttpInvalidServerResponse;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return kErrorWinHttpConnectionError;
        // CURLE_WRITE_ERROR, libcurl's code for a body callback that refused data, also ends here
        // as 12004; a caller whose callbacks stop transfers on purpose must look at its own state
        // first.
        default:
            return kErrorWinHttpInternalError;
    }
}

std::uint32_t HttpErrorOfTransfer(CURL* transfer, int curlCode, std::string_view errorText) noexcept {
    long osError = 0;
    // Without a handle or an answer from libcurl the socket error counts as 0, so only the error
    // text can still turn a handshake failure into a connection error.
    if (transfer == nullptr || curl_easy_getinfo(transfer, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) osError = 0;
    return HttpErrorFromCurl(curlCode, osError, errorText);
}

// HttpFetcher uses this only to choose the message of a thrown error, not its number. A time-out
// is left out because it can strike at any stage of a transfer.
bool IsCurlConnectError(int curlCode) noexcept {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SEND_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace XMLUpdater::v3

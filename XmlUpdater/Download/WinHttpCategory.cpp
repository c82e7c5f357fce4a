#include "XmlUpdater/Download/WinHttpCategory.h"

#include "XmlUpdater/Download/HttpErrors.h"

#include <string>

namespace XMLUpdater::v3 {
namespace {

constexpr int kFirstWinHttpError = 12000;
constexpr int kLastWinHttpError = 12193;

class WinHttpErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "winhttp_category"; }

    std::string message(int code) const override {
        switch (static_cast<std::uint32_t>(code)) {
            case kErrorWinHttpTimeout: return "The operation timed out";
            case kErrorWinHttpInternalError: return "An internal error occurred in the HTTP stack";
            case kErrorWinHttpInvalidUrl: return "The URL is invalid";
            case kErrorWinHttpUnrecognizedScheme: return "The URL does not use a recognized protocol";
            case kErrorWinHttpNameNotResolved: return "The server name or address could not be resolved";
            case kErrorWinHttpOperationCancelled: return "The operation was canceled";
            case kErrorWinHttpIncorrectHandleState:
                return "The handle is in the wrong state for the requested operation";
            case kErrorWinHttpCannotConnect: return "A connection with the server could not be established";
            case kErrorWinHttpConnectionError: return "The connection with the server was terminated abnormally";
            case kErrorWinHttpHeaderNotFound: return "The requested header could not be located";
            case kErrorWinHttpInvalidServerResponse: return "The server returned an invalid or unrecognized response";
            case kErrorWinHttpSecureFailure: return "A security error occurred";
            default: return "Windows HTTP error " + std::to_string(code);
        }
    }
};

}  // namespace

const std::error_category& winhttp_category() noexcept {
    static const WinHttpErrorCategory category;
    return category;
}

std::error_code MakeHttpErrorCode(int code) noexcept {
    if (code >= kFirstWinHttpError && code <= kLastWinHttpError) return {code, winhttp_category()};
    return {code, std::system_category()};
}

}  // namespace XMLUpdater::v3

#include "XmlUpdater/Download/FetchResult.h"

#include <string>

namespace XMLUpdater::v3 {
namespace {

class FetchResultCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "fetch_result"; }

    std::string message(int code) const override {
        switch (code) {
            case kFetchIncomplete: return "The body ended before Content-Length bytes arrived";
            case kFetchRangeStartMismatch:
                return "The size of the cached copy is not where the server's partial reply starts";
            case kFetchRangeTotalMismatch: return "The total length of the partial reply is not its last byte + 1";
            case kFetchRangeLengthMismatch: return "The Content-Length of the partial reply is not its range's length";
            case kFetchValidatorChanged: return "The partial reply is of another entity than the cached copy";
            case kFetchNoContentRange: return "The partial reply has no Content-Range";
            default: return "Fetch result " + std::to_string(code);
        }
    }
};

}  // namespace

const std::error_category& fetch_result_category() noexcept {
    static const FetchResultCategory category;
    return category;
}

}  // namespace XMLUpdater::v3

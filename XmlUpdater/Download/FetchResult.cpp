/*
 * Gives the fetch's own result numbers a std::error_category with one message per number, so that
 * they travel as ordinary std::error_code values beside the network errors.
 */
#include "XmlUpdater/Download/FetchResult.h"

#include "XmlUpdater/Download/CodeTextCategory.h"

namespace XMLUpdater::v3 {
namespace {

constexpr CodeText kTexts[] = {
    {kFetchIncomplete, "The body ended before Content-Length bytes arrived"},
    {kFetchRangeStartMismatch, "The size of the cached copy is not where the server's partial reply starts"},
    {kFetchRangeTotalMismatch, "The total length of the partial reply is not its last byte + 1"},
    {kFetchRangeLengthMismatch, "The Content-Length of the partial reply is not its range's length"},
    {kFetchValidatorChanged, "The partial reply is of another entity than the cached copy"},
    {kFetchNoContentRange, "The partial reply has no Content-Range"},
};

}  // namespace

const std::error_category& fetch_result_category() noexcept {
    // Error codes compare their categories by address, so each call has to hand out this one
    // object.
    static const CodeTextCategory category("fetch_result", kTexts, "Fetch result");
    return category;
}

}  // namespace XMLUpdater::v3

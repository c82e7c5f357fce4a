#pragma once

#include <system_error>

namespace XMLUpdater::v3 {

// Results of one resumable fetch (fetch_result_category), besides success (0, system category) and the network
// failures that are returned rather than thrown (12002, 12007, 12029, 12030 in winhttp_category).
inline constexpr int kFetchIncomplete = 1;          // the body ended before Content-Length bytes: try again
inline constexpr int kFetchRangeStartMismatch = 10; // the 206 range does not start at the end of the cached data
inline constexpr int kFetchRangeTotalMismatch = 11; // the 206 total is not the range's last byte + 1
inline constexpr int kFetchRangeLengthMismatch = 12;// the 206 Content-Length is not the range's length
inline constexpr int kFetchValidatorChanged = 20;   // a 206 of another entity than the one asked for: the cached
                                                    // copy was discarded; fetch the whole body
inline constexpr int kFetchNoContentRange = 30;     // a 206 without Content-Range

// The fetch's own results, named "fetch_result": their numbers are no system errors, and each message says what
// the server's reply did.
const std::error_category& fetch_result_category() noexcept;

inline std::error_code FetchComplete() noexcept { return {0, std::system_category()}; }
inline std::error_code FetchError(int code) noexcept { return {code, fetch_result_category()}; }

}  // namespace XMLUpdater::v3

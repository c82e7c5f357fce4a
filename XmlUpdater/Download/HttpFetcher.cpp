/*
 * Performs one HTTPS GET that can resume an incomplete cached copy. What an earlier fetch recorded
 * in the handler decides whether the request is plain, conditional or for a range. libcurl feeds
 * the reply's head to one callback, which records headers, judges the status and opens the
 * handler, and the body to another, which writes it there. The callbacks leave their outcome in
 * the transaction's fields, and Run reads these before libcurl's own code. Common network failures
 * and range results are returned; other failures and a stop are thrown.
 */
#include "XmlUpdater/Download/HttpFetcher.h"

#include "XmlUpdater/Download/DecimalText.h"
#include "XmlUpdater/Download/FetchResult.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/ReservedHostName.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/http/HttpsSession.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <curl/curl.h>

#include <array>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"HttpFetcher";
constexpr const wchar_t* kFetch = L"XMLUpdater::v3::HttpFetcher::fetch";

// The response headers recorded after every response, in this order.
constexpr std::array<const char*, 8> kRecordedHeaders = {"Content-Type", "Content-Length", "Content-MD5", "ETag",
                                                         "Last-Modified", "Expires", "Cache-Control",
                                                         "Accept-Ranges"};

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Changes ASCII letters only, whatever the locale. Header names are stored and looked up in this
// form, since HTTP does not distinguish their case.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

std::wstring LowerWide(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

// Works on a pointer and a length because libcurl's header data is not NUL-terminated. Input of
// nothing but white space gives an empty string; Header relies on this to see "\r\n" as the end of
// the head.
std::string Trimmed(const char* data, std::size_t length) {
    std::size_t begin = 0;
    std::size_t end = length;
    while (begin < end && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    while (end > begin && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r' ||
                           data[end - 1] == '\n')) {
        --end;
    }
    return std::string(data + begin, end - begin);
}

// Header texts may hold any bytes; what is not UTF-8 is taken byte by byte.
std::wstring HeaderText(const std::string& value) {
    try {
        return platform::Utf8ToWide(value);
    } catch (const std::exception&) {
        std::wstring text;
        // The unsigned type keeps bytes above 127 from turning negative and being sign-extended:
        // 0xE9 becomes the character 0xE9.
        for (unsigned char c : value) text.push_back(static_cast<wchar_t>(c));
        return text;
    }
}

// These four are handed back as an error code, so a caller can react to them without catching;
// Classify throws for other numbers.
bool IsReturnedNetworkError(std::uint32_t code) {
    return code == kErrorWinHttpTimeout || code == kErrorWinHttpNameNotResolved ||
           code == kErrorWinHttpCannotConnect || code == kErrorWinHttpConnectionError;
}

// Adds one request header; an empty value is left out (the stack refuses such a header as "not found").
void AddHeader(HeaderList& headers, const wchar_t* name, const std::wstring& value) {
    if (value.empty()) return;
    const std::string line = platform::WideToUtf8(name) + ": " + platform::WideToUtf8(value);
    // A recorded value with a line break would smuggle a header into the request.
    if (line.find_first_of("\r\n") != std::string::npos) return;
    // curl_slist_append copies the line and returns the head of the list. On failure it returns
    // null and leaves the old list as it was, still owned by `headers`.
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
        throw std::system_error(MakeHttpErrorCode(static_cast<int>(kErrorNotEnoughMemory)),
                                "WinHttp: Failed to set " + platform::WideToUtf8(name) + " request header");
    }
    // The returned head is the old one unless the list was empty. Resetting without this release
    // would free the list that is being kept.
    headers.release();
    headers.reset(extended);
}

// The state of a single request and reply. libcurl holds a bare pointer to it during the transfer,
// and it keeps references only, so the connection, handler, path text and stop flag must outlive
// Run.
class Transaction {
public:
    Transaction(HttpFetchConnection& connection, IFetchHandler& handler, const std::wstring& pathText,
                const std::atomic<bool>& stop)
        : connection_(connection), handler_(handler), pathText_(pathText), stop_(stop) {}

    // Chooses the request from the record. With a recorded length of 1000 and a strong tag, a copy
    // of 1000 bytes asks only whether it is still current, while one of 400 bytes sends If-Range
    // with "Range: bytes=400-". Without a recorded length, or without both tag and date, no header
    // is added and the whole body is requested.
    void AddConditionalHeaders(HeaderList& headers) {
        const std::wstring entityLength = handler_.get(L"X-Entity-Length");
        const std::wstring etag = handler_.get(L"ETag");
        const std::wstring lastModified = handler_.get(L"Last-Modified");
        if (entityLength.empty() || (etag.empty() && lastModified.empty())) return;
        const std::uint64_t size = handler_.size();
        const std::uint64_t entity = ParseUnsigned64(entityLength);
        // A weak tag, such as W/"a1", promises equivalent content but not equal bytes. It may
        // confirm a complete copy, but it must not be used to join two parts.
        const bool weak = etag.size() >= 2 && etag.compare(0, 2, L"W/") == 0;
        if (size == entity) {
            AddHeader(headers, L"If-None-Match", etag);
            AddHeader(headers, L"If-Modified-Since", lastModified);
            return;
        }
        // An incomplete copy that cannot be ranged is fetched whole: a "not modified" would keep it short. Only a
        // strong entity tag vouches that the rest belongs to the same bytes; a date has a one-second grain.
        if (LowerWide(handler_.get(L"Accept-Ranges")) == L"none" || weak || etag.empty()) return;
        AddHeader(headers, L"If-Range", etag);
        sentRange_ = L"bytes=" + std::to_wstring(size) + L"-";
        AddHeader(headers, L"Range", sentRange_);
        sentIfRange_ = etag;
    }

    std::error_code Run(const std::string& target) {
        CURL* session = connection_.Handle();
        HeaderList headers;
        AddConditionalHeaders(headers);
        const std::string url = connection_.UrlFor(target);
        // The && chain stops at the first refusal. All of these must be set for each request,
        // because the handle is the connection's and may still carry the values of an earlier one,
        // including a pointer to a finished transaction.
        const bool prepared = platform::SetHttpsTarget(session, url) == platform::HttpsTarget::Set &&
                              curl_easy_setopt(session, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                              curl_easy_setopt(session, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                              curl_easy_setopt(session, CURLOPT_HEADERFUNCTION, &Transaction::OnHeader) == CURLE_OK &&
                              curl_easy_setopt(session, CURLOPT_HEADERDATA, this) == CURLE_OK &&
                              curl_easy_setopt(session, CURLOPT_WRITEFUNCTION, &Transaction::OnBody) == CURLE_OK &&
                              curl_easy_setopt(session, CURLOPT_WRITEDATA, this) == CURLE_OK;
        if (!prepared) {
            throw std::system_error(MakeHttpErrorCode(static_cast<int>(kErrorWinHttpInternalError)),
                                    "WinHttp: Failed to open request");
        }
        XMLUPDATER_LOG(0, kSource, kFetch, L"WinHttp: open request succeeded, url: %s", pathText_.c_str());
        // No transfer is started for such a host; it is reported as a name that does not resolve,
        // so the caller gets 12007 back.
        if (IsReservedInvalidHost(connection_.Host())) return Classify(CURLE_COULDNT_RESOLVE_HOST);
        const CURLcode code = curl_easy_perform(session);
        // The handle stores the list's address without copying the list, which is freed when Run
        // ends. Clearing the option keeps the session from holding a dangling pointer.
        curl_easy_setopt(session, CURLOPT_HTTPHEADER, nullptr);
        // A callback that gives up makes libcurl report a general write error. The reason kept in
        // the fields is therefore checked first; otherwise an exception, a stop or a range
        // mismatch would be reported as an internal error, 12004.
        if (failure_) std::rethrow_exception(failure_);
        if (stopped_) throw std::logic_error("Notify stop");
        if (rangeResult_ == kFetchValidatorChanged) return DiscardCachedCopy();
        if (rangeResult_ != 0) return FetchError(rangeResult_);
        // A body that ends early after a complete head is no failure here. It goes on to the
        // normal end, where the byte count turns it into kFetchIncomplete and the bytes received
        // stay with the handler.
        if (code != CURLE_OK && !(code == CURLE_PARTIAL_FILE && headDone_)) return Classify(code);
        // libcurl was content but no final head arrived, so there is no status to act on.
        if (!headDone_) {
            throw std::system_error(MakeHttpErrorCode(static_cast<int>(kErrorWinHttpInvalidServerResponse)),
                                    "WinHttp: Failed to receive response");
        }
        if (!readingBody_) return FetchComplete();  // 304
        // A clean end of the body, early or not, is the final read of zero bytes.
        if (stop_.load()) throw std::logic_error("Notify stop");
        handler_.write(0, nullptr);
        handler_.close();
        // Without a Content-Length there is nothing to compare, and the end of the transfer counts
        // as complete. Otherwise the bytes of this reply must match: 600 received of 1000 gives
        // kFetchIncomplete.
        if (contentLength_ < 0 || static_cast<std::uint64_t>(contentLength_) == bodyBytes_) return FetchComplete();
        return FetchError(kFetchIncomplete);
    }

private:
    // The 206 belonged to other bytes than those cached: body and record start afresh, so that the next request
    // asks for the whole body.
    std::error_code DiscardCachedCopy() {
        handler_.reset();
        // AddConditionalHeaders adds nothing when the entity length is empty, which is what makes
        // the next request a plain one.
        for (const wchar_t* key : {L"X-Entity-Length", L"ETag", L"Last-Modified"}) {
            handler_.set(key, L"");
        }
        handler_.flush();
        return FetchError(kFetchValidatorChanged);
    }

    // Returns the common network failures and throws the rest. The message names the stage
    // reached: before the head is complete it is sending or receiving, depending on the code, and
    // after that reading the body.
    std::error_code Classify(CURLcode code) {
        const std::uint32_t error = HttpErrorOfTransfer(connection_.Handle(), code, connection_.ErrorText());
        if (IsReturnedNetworkError(error)) return MakeHttpErrorCode(static_cast<int>(error));
        const char* message = !headDone_ ? (IsCurlConnectError(code) ? "WinHttp: Failed to send request"
                                                                     : "WinHttp: Failed to receive response")
                                         : "WinHttp: Error in WinHttpReadData";
        throw std::system_error(MakeHttpErrorCode(static_cast<int>(error)), message);
    }

    // libcurl aborts the transfer when the returned count differs from the length passed in, so 0
    // means stop. Exceptions must not cross its C frames; they are parked in failure_ and thrown
    // again by Run.
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& self = *static_cast<Transaction*>(opaque);
        const std::size_t length = size * count;
        try {
            return self.Header(data, length) ? length : 0;
        } catch (...) {
            self.failure_ = std::current_exception();
            return 0;
        }
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& self = *static_cast<Transaction*>(opaque);
        const std::size_t length = size * count;
        // Body bytes are accepted only after Dispatch has opened the handler.
        if (!self.readingBody_) return 0;
        if (self.stop_.load()) {
            self.stopped_ = true;
            return 0;
        }
        try {
            // The transfer hands over at most one read buffer at a time.
            for (std::size_t done = 0; done < length;) {
                // An empty chunk never enters the loop, so a write of zero bytes remains the sign
                // for the end of the body that Run gives.
                const std::size_t piece = std::min(length - done, HttpFetcher::kReadSize);
                self.handler_.write(static_cast<std::uint32_t>(piece), reinterpret_cast<std::uint8_t*>(data + done));
                done += piece;
            }
        } catch (...) {
            self.failure_ = std::current_exception();
            return 0;
        }
        // Counted only once every piece has been written, as Run compares this sum with
        // Content-Length.
        self.bodyBytes_ += length;
        return length;
    }

    // Receives one header line per call. A status line starts a new head, a line with a colon is
    // stored, and the empty line ends the head and leads to Dispatch. False aborts the transfer.
    bool Header(const char* data, std::size_t length) {
        if (length >= 5 && Lower(std::string(data, 5)) == "http/") {
            headers_.clear();  // a new head (after an interim reply)
            return true;
        }
        const std::string line = Trimmed(data, length);
        if (!line.empty()) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = Lower(line.substr(0, colon));
                // The first of repeated headers counts.
                headers_.emplace(name, Trimmed(line.data() + colon + 1, line.size() - colon - 1));
            }
            return true;
        }
        long status = 0;
        curl_easy_getinfo(connection_.Handle(), CURLINFO_RESPONSE_CODE, &status);
        // An interim reply such as 100 has a head and an empty line too. It is passed over, and
        // the next status line clears what it left in headers_.
        if (status >= 100 && status < 200) return true;
        headDone_ = true;
        XMLUPDATER_LOG(0, kSource, kFetch, L"WinHttp: send request succeeded, url: %s", pathText_.c_str());
        XMLUPDATER_LOG(0, kSource, kFetch, L"WinHttp: end request succeeded, url: %s", pathText_.c_str());
        return Dispatch(std::to_wstring(status));
    }

    // A missing header and an empty one both give an empty string, so callers cannot tell them
    // apart.
    std::wstring Value(const char* name) const {
        const auto found = headers_.find(Lower(name));
        return found == headers_.end() ? std::wstring() : HeaderText(found->second);
    }

    // Runs once the final head is complete and before any body byte. A 304 leaves the handler
    // closed, a 200 opens it truncated and a 206 that passes the checks opens it for appending.
    // Another status throws, which OnHeader catches and Run raises again.
    bool Dispatch(const std::wstring& status) {
        // The record is written before the status is judged, so it also describes a refused reply.
        // Headers the server did not send are recorded as empty, replacing older values.
        handler_.set(L"Status", status);
        for (const char* name : kRecordedHeaders) handler_.set(platform::Utf8ToWide(name), Value(name));
        XMLUPDATER_LOG(0, kSource, kFetch, L"WinHttp: httpStatusCode = %s", status.c_str());
        const std::wstring lengthText = Value("Content-Length");
        contentLength_ = lengthText.empty() ? -1 : ParseSigned64(lengthText);
        if (status == L"304") {
            XMLUPDATER_LOG(0, kSource, kFetch, L"cached copy of the resource is complete and up to date, skip");
            return true;
        }
        bool truncate = true;
        if (status == L"200") {
            XMLUPDATER_LOG(0, kSource, kFetch, L"The server is sending the whole resource; erase any cached data");
            // Set from a 200 only, because the Content-Length of a 206 covers just the missing
            // part. With 400 of 1000 bytes cached it would be 600, and storing that would spoil
            // the next comparison with the copy's size.
            handler_.set(L"X-Entity-Length", std::to_wstring(contentLength_));
        } else if (status == L"206") {
            XMLUPDATER_LOG(0, kSource, kFetch,
                           L"Our cached copy of the resource is incomplete, but cached data is not stale");
            // Bytes are added only to the entity whose strong tag was sent; anything else would splice two bodies.
            const std::wstring etag = Value("ETag");
            // An empty sentIfRange_ means that no range was asked for, so a 206 that comes anyway
            // is refused as well.
            if (sentIfRange_.empty() || etag != sentIfRange_) {
                XMLUPDATER_LOG(3, kSource, kFetch,
                               L"Partial reply for entity tag '%s' where '%s' was asked for; the cached data is "
                               L"discarded and the whole body fetched",
                               etag.c_str(), sentIfRange_.c_str());
                rangeResult_ = kFetchValidatorChanged;
                return false;
            }
            rangeResult_ = CheckContentRange();
            if (rangeResult_ != 0) return false;
            truncate = false;
        } else {
            throw std::runtime_error("WinHttp: Unexpected status code (" + platform::WideToUtf8(status) + ")");
        }
        // The record goes out before the first body byte. If the body is then cut off, the next
        // fetch finds the length and tag it needs to resume.
        handler_.flush();
        if (stop_.load()) {
            stopped_ = true;
            return false;
        }
        handler_.open(truncate);
        readingBody_ = true;
        return true;
    }

    // Returns 0 when the part fits exactly behind the cached bytes. With 400 bytes cached, "bytes
    // 400-999/1000" and a Content-Length of 600 pass: 400 is the size, 1000 is 999 + 1 and 600 is
    // 999 - 400 + 1. A range that cannot be parsed or runs backwards throws instead.
    int CheckContentRange() {
        const std::wstring range = Value("Content-Range");
        if (range.empty()) return kFetchNoContentRange;
        // Compiled once and kept for later calls. regex_match must cover the whole value, so extra
        // text before or after the range is refused.
        static const std::wregex kPattern(LR"(bytes (\d+)-(\d+)\/(\d+|\*))", std::regex::ECMAScript);
        std::wsmatch match;
        if (!std::regex_match(range, match, kPattern) || match.size() != 4) {
            throw std::runtime_error("Unable to parse content range '" + platform::WideToUtf8(range) +
                                     "' from server");
        }
        const std::uint64_t first = ParseUnsigned64(match[1].str());
        const std::uint64_t last = ParseUnsigned64(match[2].str());
        // An unknown total, "*", is taken as 0 and so ends as a total mismatch below.
        const std::uint64_t total = match[3].str() == L"*" ? 0 : ParseUnsigned64(match[3].str());
        if (first > last) throw std::runtime_error("Server returned invalid content range");
        if (handler_.size() != first) {
            // The result code alone cannot tell which side is wrong: the range asked for and the one answered can.
            XMLUPDATER_LOG(1, kSource, kFetch, L"Partial reply with the range '%s' where '%s' was asked for",
                           range.c_str(), sentRange_.c_str());
            return kFetchRangeStartMismatch;
        }
        // The part must reach the end of the entity: "bytes 400-799/1000" is refused because 1000
        // is not 800.
        if (total != last + 1) return kFetchRangeTotalMismatch;
        // Here a missing Content-Length is an error, unlike for a 200, where the body is then
        // simply read to its end.
        if (contentLength_ < 0 || static_cast<std::uint64_t>(contentLength_) != last - first + 1) {
            return kFetchRangeLengthMismatch;
        }
        return 0;
    }

    HttpFetchConnection& connection_;
    IFetchHandler& handler_;
    const std::wstring& pathText_;
    // Looked at when the head is complete, at each body chunk and before the closing write; a stop
    // requested in between takes effect at the next of these points.
    const std::atomic<bool>& stop_;
    // Holds the headers of the latest head only, keyed by lower-case name.
    std::map<std::string, std::string> headers_;
    std::wstring sentIfRange_;  // the entity tag a range was asked for under; empty when none was
    std::wstring sentRange_;    // the range asked for, as the request's header gave it
    std::exception_ptr failure_;
    // Set at the end of the final head, before Dispatch, so it is true even when the reply is then
    // refused.
    bool headDone_ = false;
    bool readingBody_ = false;
    bool stopped_ = false;
    int rangeResult_ = 0;
    std::int64_t contentLength_ = -1;
    // Bytes of this reply alone; those already cached before a 206 are not included.
    std::uint64_t bodyBytes_ = 0;
};

}  // namespace

std::error_code HttpFetcher::fetch(HttpFetchConnection& connection, IFetchHandler& handler, const std::string& target,
                                   const std::atomic<bool>& stop) {
    const std::wstring pathText = platform::Utf8ToWide(target);
    // A new transaction for each call keeps flags and counts of one fetch out of the next, even on
    // the same connection. A libcurl easy handle must not be used by two threads at once, so
    // fetches on one connection have to follow one another.
    Transaction transaction(connection, handler, pathText, stop);
    return transaction.Run(target);
}

}  // namespace XMLUpdater::v3

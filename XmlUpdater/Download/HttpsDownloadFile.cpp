/*
 * Downloads a URL over HTTPS, either into a byte vector or into a file on disk whose MD5 it
 * computes. Both entry points refuse plain http, then run an attempt function that takes one
 * CHttpTransaction through open, limits, connect, request and Perform, first with the proxy
 * settings and then ignoring them. Perform feeds a receiver, which judges the response head before
 * it takes body bytes and can end the transfer by returning false. The stop flag is polled between
 * the setup steps and also handed to Perform. Failures are logged where they are found, and
 * callers see just an empty vector or false.
 */
#include "XmlUpdater/Download/HttpsDownloadFile.h"

#include "XmlUpdater/Download/CHttpTransaction.h"
#include "XmlUpdater/Download/CMD5Checksum.h"
#include "XmlUpdater/Download/DownloadFileTarget.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "XmlUpdater/Engine/ProgressManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/redaction.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace XMLUpdater::v3::NHttp::NDownloadFile {
namespace {

constexpr const wchar_t* kSource = L"HttpsDownloadFile";
// Fixed log tags: a line from MemoryReceiver or FromAttempt carries the From tag, and one from
// FileReceiver or StoreAttempt the attempt tag. kStoreFunction marks what StoreOnDisk itself logs
// around its attempts.
constexpr const wchar_t* kFromFunction = L"XMLUpdater::v3::NHttp::NDownloadFile::From::<lambda_1>::operator ()";
constexpr const wchar_t* kStoreFunction = L"XMLUpdater::v3::NHttp::NDownloadFile::StoreOnDisk";
constexpr const wchar_t* kStoreAttemptFunction =
    L"XMLUpdater::v3::NHttp::NDownloadFile::StoreOnDisk::<lambda_1>::operator ()";
constexpr const wchar_t* kStopMessage = L"Received stopping signal while running command, exit";
// Memory for a script grows with what arrives, never ahead of it from a Content-Length the server chose.
constexpr std::uint64_t kInitialReserve = 1024 * 1024;
// Bodies held in memory are scripts and API replies; a Content-Length beyond this is refused like a failed
// allocation instead of letting a server size our memory.
constexpr std::uint64_t kMaxInMemoryBody = 256ull * 1024 * 1024;

const wchar_t* BoolText(bool value) { return value ? L"true" : L"false"; }

// Collects a 200 response with a Content-Length into memory.
class MemoryReceiver final : public IHttpResponseReceiver {
public:
    // `url` as a log line may show it.
    explicit MemoryReceiver(const std::wstring& url) : url_(url) {}

    // Decides from the head alone whether the body is wanted. Each refusal is logged here, because
    // FromAttempt adds no line of its own when the receiver ended the transfer.
    bool OnHead(long status, std::optional<std::uint64_t> contentLength) override {
        if (status != 200) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP status (%d) error (%d), url: %s", static_cast<int>(status),
                           0, url_.c_str());
            return false;
        }
        if (!contentLength) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP query content length (%d), url: %s",
                           static_cast<int>(kErrorWinHttpHeaderNotFound), url_.c_str());
            return false;
        }
        contentLength_ = *contentLength;
        // Tested before memory is reserved. Exactly 256 MiB still passes; one byte more is
        // refused.
        if (contentLength_ > kMaxInMemoryBody) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"Unable to allocate %llu bytes",
                           static_cast<unsigned long long>(contentLength_));
            return false;
        }
        try {
            // A 300 KiB body is reserved in full, while a 5 MiB body starts at 1 MiB and grows as
            // OnBody inserts. The smaller value also keeps the cast to size_t harmless on a 32-bit
            // build.
            buffer_.reserve(static_cast<std::size_t>(std::min(contentLength_, kInitialReserve)));
        } catch (const std::exception&) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"Unable to allocate %llu bytes",
                           static_cast<unsigned long long>(contentLength_));
            return false;
        }
        return true;
    }

    bool OnBody(const std::uint8_t* data, std::size_t length) override {
        // Cannot wrap below zero, since a chunk is appended only when it fits. With 10 bytes
        // announced and 8 held, room is 2, so a chunk of 3 is refused whole and the 8 are dropped.
        const std::uint64_t room = contentLength_ - buffer_.size();
        if (length > room) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"Not enough space in buffer: bufferLength(%llu) Read(%llu)",
                           static_cast<unsigned long long>(room), static_cast<unsigned long long>(length));
            buffer_.clear();
            return false;
        }
        try {
            // Growing past the initial reserve may throw; the catch turns that into a refused
            // chunk, so no exception passes from here into the transaction that is calling.
            buffer_.insert(buffer_.end(), data, data + length);
        } catch (const std::exception&) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"Unable to allocate %llu bytes",
                           static_cast<unsigned long long>(contentLength_));
            buffer_.clear();
            return false;
        }
        return true;
    }

    std::uint64_t ContentLength() const { return contentLength_; }
    std::vector<std::uint8_t>& Buffer() { return buffer_; }

private:
    // A reference, not a copy: the string must outlive the receiver. FromAttempt declares `shown`
    // before the receiver, which guarantees this.
    const std::wstring& url_;
    // Set by OnHead, and from then on the upper limit for buffer_.size(). FromAttempt compares the
    // two at the end to detect a short body.
    std::uint64_t contentLength_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// One complete try with its own transaction. An empty vector is the only failure signal, so From
// cannot tell a refused status from a dropped connection or a raised stop flag; the difference is
// in the log alone.
std::vector<std::uint8_t> FromAttempt(const std::wstring& url, const ProxySettings* settings,
                                      const std::atomic<bool>& stop, const HttpTimeouts& timeouts,
                                      const TransferBound& bound, bool ignoreProxy) {
    // The log lines here and in MemoryReceiver use this form; the raw URL goes only to CrackUrl.
    const std::wstring shown = core_tech::v1::loggable_url(url);
    auto stopped = [&] {
        if (!stop.load()) return false;
        XMLUPDATER_LOG(0, kSource, kFromFunction, kStopMessage);
        return true;
    };
    if (stopped()) return {};
    CHttpTransaction transaction;
    if (!transaction.Open(ignoreProxy, settings)) return {};
    // A failure here is logged and the attempt carries on, whereas a failure to set the overall
    // bound below ends it.
    if (!transaction.SetTimeouts(timeouts)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP SetTimeouts failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
    }
    // Unlike a per-step time-out, the overall bound is what keeps a trickling server from holding the run.
    if (!transaction.SetTransferBound(bound)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP SetTimeouts failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
        return {};
    }
    CrackedUrl cracked;
    std::uint32_t error = 0;
    if (!CrackUrl(url, cracked, error)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"WinHttpCrackUrl failed (%d), url: %s", static_cast<int>(error),
                       shown.c_str());
        return {};
    }
    if (stopped()) return {};
    if (!transaction.Connect(cracked.host, cracked.port, settings)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP connection failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpIncorrectHandleState), shown.c_str());
        return {};
    }
    if (stopped()) return {};
    if (!transaction.OpenRequest(cracked)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP GET request failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
        return {};
    }
    // The header is optional: if it cannot be added, the request is still sent without it.
    if (!transaction.AddNoCacheHeader()) {
        XMLUPDATER_LOG(3, kSource, kFromFunction, L"HTTP add request headers failed (%d), url: %s",
                       static_cast<int>(kErrorNotEnoughMemory), shown.c_str());
    }
    if (stopped()) return {};

    MemoryReceiver receiver(shown);
    // Runs the transfer and calls the receiver from inside. `receiver` and `stop` must therefore
    // stay alive until it returns; the outcome comes back by value, so it can still be read after
    // Close().
    const HttpTransferResult result = transaction.Perform(receiver, stop);
    transaction.Close();
    if (!result.completed) {
        // The order of these tests matters. A stop or a refusal by the receiver is recognised
        // first, so neither is also logged as a network error; only then do headReceived and
        // beforeReply tell how far the exchange got.
        if (result.stopped) {
            XMLUPDATER_LOG(0, kSource, kFromFunction, kStopMessage);
        } else if (result.receiverEnded) {
            // The receiver said why.
        } else if (!result.headReceived && result.beforeReply) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP send request failed (%d), url: %s, proxy ignore flag %s",
                           static_cast<int>(result.error), shown.c_str(), BoolText(ignoreProxy));
        } else if (!result.headReceived) {
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"HTTP receive response failed (%d), url: %s",
                           static_cast<int>(result.error), shown.c_str());
        } else {
            // A body cut short is a failed download: half a script must never reach the parser.
            XMLUPDATER_LOG(1, kSource, kFromFunction, L"Read data failed (%d), url: %s",
                           static_cast<int>(result.error), shown.c_str());
        }
        return {};
    }
    // A transfer can count as completed and still hold fewer bytes than announced. OnBody already
    // refuses more, so a difference here means the body is short, for example 900 of 1000 bytes.
    if (receiver.Buffer().size() != receiver.ContentLength()) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"Read data failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpConnectionError), shown.c_str());
        return {};
    }
    // Buffer() returns a reference to a member, so without std::move the whole body would be
    // copied. The receiver is not used afterwards.
    return std::move(receiver.Buffer());
}

// Streams a 200 response with a Content-Length into the target file of StoreOnDisk.
class FileReceiver final : public IHttpResponseReceiver {
public:
    // What one StoreOnDisk call shares with both of its attempts. Apart from the sink pointer it
    // holds only references, so the caller's arguments and the loggable URL must outlive it.
    // `outputPath` is written through it from OnHead.
    struct Context {
        const std::wstring& url;
        const std::wstring& shownUrl;  // as a log line may show it
        const std::wstring& destinationFolder;
        const std::optional<std::wstring>& fileName;
        std::wstring& outputPath;
        const std::wstring& downloadId;
        const std::wstring& extra;
        progress_manager* sink;
        const std::atomic<bool>& stop;
    };

    explicit FileReceiver(Context& context) : c_(context) {}

    // Checks run from cheap to lasting: status, length, file name and stop flag come first, and
    // only then is the disk touched. A refused response thus leaves an existing file under its own
    // name.
    bool OnHead(long status, std::optional<std::uint64_t> contentLength) override {
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP send request succeeded, url: %s", c_.shownUrl.c_str());
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP receive response succeeded, url: %s",
                       c_.shownUrl.c_str());
        if (status != 200) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP status (%d) error (%d), url: %s",
                           static_cast<int>(status), 0, c_.shownUrl.c_str());
            // The sink gets the general HTTP code with error 0; the actual status, such as 404,
            // appears only in the log line above.
            End(kStoreHttpFailed, 0);
            return false;
        }
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP status (%d), url: %s", static_cast<int>(status),
                       c_.shownUrl.c_str());
        if (!contentLength) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP query content length (%d), url: %s",
                           static_cast<int>(kErrorWinHttpHeaderNotFound), c_.shownUrl.c_str());
            End(kStoreHttpFailed, kErrorWinHttpHeaderNotFound);
            return false;
        }
        contentLength_ = *contentLength;
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP query content length succeeded, url: %s, length: %llu",
                       c_.shownUrl.c_str(), static_cast<unsigned long long>(contentLength_));

        std::wstring name;
        if (c_.fileName) {
            name = *c_.fileName;
        } else {
            // The path from the cracked URL still carries its query. For "/files/a.zip?v=2" the
            // part after the last slash is "a.zip?v=2", and cutting at the question mark leaves
            // "a.zip".
            const std::size_t slash = path_.rfind(L'/');
            if (slash != std::wstring::npos) name = path_.substr(slash + 1);
            // The query is not part of the name.
            const std::size_t query = name.find(L'?');
            if (query != std::wstring::npos) name.erase(query);
        }
        // Applies to a name given by the caller as well as to one taken from the URL, and must
        // come before the name is joined to the destination folder.
        if (!DownloadFileTarget::IsPlainFileName(name)) {
            if (c_.fileName && c_.fileName->empty()) {
                XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"empty filename");
            } else if (c_.fileName) {
                XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Invalid file name (%s)", c_.fileName->c_str());
            } else {
                XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Unable to extract the filename from url (%s)",
                               c_.shownUrl.c_str());
            }
            End(kStoreNoFileName, 0);
            return false;
        }
        // Last look at the stop flag before files are renamed or created.
        if (c_.stop.load()) {
            XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, kStopMessage);
            End(kStoreStopped, 0);
            return false;
        }
        target_.emplace(c_.destinationFolder, name);
        // Published before the disk work, so the caller can see the intended path even when a
        // later step fails and StoreOnDisk returns false.
        c_.outputPath = target_->TargetPathText();

        int error = 0;
        std::wstring backup;
        const DownloadFileTarget::BackupResult moved = target_->MoveExistingAside(backup, error);
        // Failed also differs from NothingThere, so a failed rename logs two lines: this one with
        // the backup name and the next one with the error.
        if (moved != DownloadFileTarget::BackupResult::NothingThere) {
            XMLUPDATER_LOG(3, kSource, kStoreAttemptFunction, L"File already exists, try to rename it to %s",
                           backup.c_str());
        }
        if (moved == DownloadFileTarget::BackupResult::Failed) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Unable to rename the old file (%d): %s", error,
                           c_.outputPath.c_str());
            End(kStoreRenameFailed, static_cast<std::uint32_t>(error));
            return false;
        }
        if (!target_->CreateTemporary(error)) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"CreateFile failed (%d)", error);
            End(kStoreCreateFailed, static_cast<std::uint32_t>(error));
            return false;
        }
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"CreateFile succeded, file: %s", c_.outputPath.c_str());
        return true;
    }

    // Needs an OnHead that returned true, since that is what fills target_ and contentLength_. A
    // chunk is written first, then counted, reported and hashed, so progress and digest cover only
    // bytes whose write succeeded.
    bool OnBody(const std::uint8_t* data, std::size_t length) override {
        // Compares with the remaining space instead of adding, so a huge length cannot overflow
        // the sum. With 100 announced and 90 written, a chunk of 10 is accepted and one of 11 is
        // refused before any of it reaches the file.
        if (length > contentLength_ - written_) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Read data failed (%d)",
                           static_cast<int>(kErrorWinHttpInvalidServerResponse));
            return false;
        }
        int error = 0;
        if (!target_->Write(data, length, error)) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"WriteFile failed (%d)", error);
            End(kStoreWriteFailed, static_cast<std::uint32_t>(error));
            return false;
        }
        written_ += length;
        // Passes the total, the bytes so far including this chunk, and the chunk itself: 30 bytes
        // arriving after 50 of 100 are reported as 100, 80, 30.
        if (Reporting()) c_.sink->progress(c_.downloadId, c_.extra, contentLength_, written_, length);
        md5_.Update(data, length);
        return true;
    }

    // Ends a transfer that ran to its end: every announced byte must be there before the file takes its name.
    bool Complete(std::wstring& digestText) {
        int error = 0;
        // An announced length of 0 passes this test, so an empty file can be a successful download
        // here, whereas From has no way to tell an empty body from a failure.
        if (written_ != contentLength_) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Read data failed (%d)",
                           static_cast<int>(kErrorWinHttpConnectionError));
            return false;
        }
        // The temporary file is closed before it is renamed, and a close that fails counts as a
        // write error because data may not have reached the file.
        if (!target_->CloseTemporary(error)) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"WriteFile failed (%d)", error);
            End(kStoreWriteFailed, static_cast<std::uint32_t>(error));
            return false;
        }
        std::array<std::uint8_t, 16> digest{};
        // The digest is finished before the commit, so if it cannot be computed the file never
        // takes its final name.
        if (!md5_.Final(digest)) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Unable to compute the MD5 digest");
            End(kStoreWriteFailed, 0);
            return false;
        }
        if (!target_->CommitTemporary(error)) {
            XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"CreateFile failed (%d)", error);
            End(kStoreCreateFailed, static_cast<std::uint32_t>(error));
            return false;
        }
        // Set only after the rename succeeded; a non-empty digest therefore stands for a file that
        // is in place.
        digestText = CMD5Checksum::ToText(digest);
        End(kStoreComplete, 0);
        return true;
    }

    // Must be called before Perform, because OnHead takes the file name from this path when the
    // caller gave none.
    void SetPath(const std::wstring& path) { path_ = path; }
    // Guards start, progress and end alike: without a sink or a download id none of them is
    // called.
    bool Reporting() const { return c_.sink != nullptr && !c_.downloadId.empty(); }
    void End(int code, std::uint32_t error) {
        if (Reporting()) c_.sink->end(c_.downloadId, code, error);
    }

private:
    Context& c_;
    std::wstring path_;
    std::uint64_t contentLength_ = 0;
    // Never exceeds contentLength_, which keeps the subtraction in OnBody from wrapping.
    std::uint64_t written_ = 0;
    CMD5Checksum md5_;
    // Optional because the name it is built from is known only once the head has arrived.
    std::optional<DownloadFileTarget> target_;  // removes its temporary file unless committed
};

// One complete try with a fresh FileReceiver, so the byte count, the hash and the temporary file
// start anew and nothing is resumed from an earlier attempt.
bool StoreAttempt(FileReceiver::Context& context, std::wstring& outputMd5, const ProxySettings& settings,
                  const HttpTimeouts& timeouts, const TransferBound& bound, bool ignoreProxy) {
    const std::wstring& url = context.url;
    const std::wstring& shown = context.shownUrl;
    FileReceiver receiver(context);
    if (context.stop.load()) {
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, kStopMessage);
        return false;
    }
    CHttpTransaction transaction;
    if (!transaction.Open(ignoreProxy, &settings)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Unable to open HTTP transaction");
        return false;
    }
    XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"Open HTTP transaction succeeded, ignore_proxy_completely: %s",
                   BoolText(ignoreProxy));
    if (!transaction.SetTimeouts(timeouts)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP SetTimeouts failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
    }
    // Unlike a per-step time-out, the overall bound is what keeps a trickling server from holding the run.
    if (!transaction.SetTransferBound(bound)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP SetTimeouts failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
        return false;
    }
    // Reported only once the transaction is open and its bound is set. The returns above this line
    // come before any start, so they send no end either.
    if (receiver.Reporting()) context.sink->start(context.downloadId, context.extra);
    // Unlike the check at the top of the function, this one also tells the sink, since start has
    // been reported by now.
    auto stopped = [&] {
        if (!context.stop.load()) return false;
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, kStopMessage);
        receiver.End(kStoreStopped, 0);
        return true;
    };

    CrackedUrl cracked;
    std::uint32_t error = 0;
    if (!CrackUrl(url, cracked, error)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"WinHttpCrackUrl failed (%d), url: %s",
                       static_cast<int>(error), shown.c_str());
        receiver.End(kStoreHttpFailed, error);
        return false;
    }
    XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"WinHttpCrackUrl succeeded, url: %s ", shown.c_str());
    receiver.SetPath(cracked.path);
    if (stopped()) return false;
    if (!transaction.Connect(cracked.host, cracked.port, &settings)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP connection failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpIncorrectHandleState), shown.c_str());
        receiver.End(kStoreHttpFailed, kErrorWinHttpIncorrectHandleState);
        return false;
    }
    XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP connection succeeded, url: %s", shown.c_str());
    if (stopped()) return false;
    if (!transaction.OpenRequest(cracked)) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP GET request failed (%d), url: %s",
                       static_cast<int>(kErrorWinHttpInternalError), shown.c_str());
        receiver.End(kStoreHttpFailed, kErrorWinHttpInternalError);
        return false;
    }
    XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, L"HTTP GET request succeeded, url: %s", shown.c_str());
    if (!transaction.AddNoCacheHeader()) {
        XMLUPDATER_LOG(3, kSource, kStoreAttemptFunction, L"HTTP add request headers failed (%d), url: %s",
                       static_cast<int>(kErrorNotEnoughMemory), shown.c_str());
    }
    if (stopped()) return false;

    const HttpTransferResult result = transaction.Perform(receiver, context.stop);
    transaction.Close();
    // Perform vouches only for the transfer; Complete still checks the length, closes the file and
    // renames it, and its answer is the result of the attempt.
    if (result.completed) return receiver.Complete(outputMd5);
    if (result.stopped) {
        XMLUPDATER_LOG(0, kSource, kStoreAttemptFunction, kStopMessage);
        receiver.End(kStoreStopped, 0);
    } else if (result.receiverEnded) {
        // The receiver logged and reported why.
    } else if (!result.headReceived && result.beforeReply) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP send request failed (%d), url: %s, ignore proxy flag %s",
                       static_cast<int>(result.error), shown.c_str(), BoolText(ignoreProxy));
        receiver.End(kStoreHttpFailed, result.error);
    } else if (!result.headReceived) {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"HTTP receive response failed (%d), url: %s",
                       static_cast<int>(result.error), shown.c_str());
        receiver.End(kStoreHttpFailed, result.error);
    } else {
        XMLUPDATER_LOG(1, kSource, kStoreAttemptFunction, L"Read data failed (%d)", static_cast<int>(result.error));
    }
    return false;
}

}  // namespace

// An empty result from the first attempt, whatever the cause, leads to the second. After a stop
// request that second attempt returns at its first check, without connecting.
std::vector<std::uint8_t> From(const std::wstring& url, const ProxySettings* settings, const std::atomic<bool>& stop,
                               const HttpTimeouts& timeouts, TransferKind kind) {
    if (IsPlainHttpUrl(url)) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, kPlainHttpRefused, core_tech::v1::loggable_url(url).c_str());
        return {};
    }
    try {
        // An overall bound holds for both attempts together.
        TransferBound bound = BoundFor(kind);
        const auto deadline = std::chrono::steady_clock::now() + bound.whole;
        std::vector<std::uint8_t> body = FromAttempt(url, settings, stop, timeouts, bound, false);
        if (!body.empty()) return body;
        // A bound of 0 means no overall limit, so nothing is deducted. Otherwise the second
        // attempt gets what is left: of 60 s, a first attempt that took 45 s leaves 15 s, and one
        // that used up all of it leaves no second attempt.
        if (bound.whole.count() != 0) {
            bound.whole = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
            if (bound.whole.count() <= 0) return {};
        }
        return FromAttempt(url, settings, stop, timeouts, bound, true);
    } catch (const std::exception&) {
        XMLUPDATER_LOG(1, kSource, kFromFunction, L"Unable to allocate %d bytes", 0);
        return {};
    }
}

bool StoreOnDisk(const std::wstring& url, const std::wstring& destinationFolder,
                 const std::optional<std::wstring>& fileName, std::wstring& outputPath, std::wstring& outputMd5,
                 const ProxySettings& settings, const std::wstring& downloadId, const std::wstring& extra,
                 progress_manager* sink, const std::atomic<bool>& stop, const HttpTimeouts& timeouts) {
    // Returns before the outputs are cleared, so with the flag already raised the caller's strings
    // keep their earlier content.
    if (stop.load()) {
        XMLUPDATER_LOG(0, kSource, kStoreFunction, kStopMessage);
        return false;
    }
    outputPath.clear();
    outputMd5.clear();
    if (IsPlainHttpUrl(url)) {
        XMLUPDATER_LOG(1, kSource, kStoreFunction, kPlainHttpRefused, core_tech::v1::loggable_url(url).c_str());
        return false;
    }
    if (!DownloadFileTarget::IsFolder(destinationFolder)) {
        XMLUPDATER_LOG(1, kSource, kStoreFunction, L"Destination directory does not exist");
        return false;
    }
    try {
        const std::wstring shown = core_tech::v1::loggable_url(url);
        FileReceiver::Context context{url,   shown, destinationFolder, fileName, outputPath, downloadId,
                                      extra, sink,  stop};
        // Each attempt receives this bound in full; unlike in From, time spent on the first is not
        // taken off the second.
        const TransferBound bound = BoundFor(TransferKind::Download);
        // With a sink, a failed first attempt may already have reported its own start and end, so
        // one call can produce two such pairs under the same download id.
        if (StoreAttempt(context, outputMd5, settings, timeouts, bound, false)) return true;
        return StoreAttempt(context, outputMd5, settings, timeouts, bound, true);
    } catch (const std::exception&) {
        XMLUPDATER_LOG(1, kSource, kStoreFunction, L"Unable to allocate %d bytes", 0);
        return false;
    }
}

}  // namespace XMLUpdater::v3::NHttp::NDownloadFile

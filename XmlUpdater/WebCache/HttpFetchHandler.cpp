/*
 * Serves a fetch from a cached object: keys and values go to the object's records, content goes to
 * its body file through a single append descriptor. offset_ is the position reported with each
 * chunk; size() sets it to the file's length, a truncating open sets it to zero and each write
 * advances it. A plain open leaves it alone, so a resumed download has to ask for the size before
 * it writes.
 */
#include "XmlUpdater/WebCache/HttpFetchHandler.h"

#include "XmlUpdater/Download/DecimalText.h"
#include "XmlUpdater/WebCache/CacheFileError.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace XMLUpdater::v3 {

HttpFetchHandler::HttpFetchHandler(Cached_object& object, FetchProgress progress)
    : object_(object), progress_(std::move(progress)) {}

HttpFetchHandler::~HttpFetchHandler() {
    try {
        // The callback runs inside a destructor here, so whatever it throws is swallowed as well.
        if (writes_ == 0 && progress_) progress_(EntityLength(), offset_, 0);
    } catch (...) {
        // A recorded length that is no number only loses this report.
    }
    file_.Reset();
}

std::int64_t HttpFetchHandler::EntityLength() {
    const std::wstring text = object_.Records().GetText(L"X-Entity-Length");
    // A missing record reads as empty text and becomes -1, the mark for an unknown length.
    return text.empty() ? -1 : ParseSigned64(text);
}

std::wstring HttpFetchHandler::get(const std::wstring& key) { return object_.Records().GetText(key); }

void HttpFetchHandler::set(const std::wstring& key, const std::wstring& value) {
    object_.Records().SetText(key, value);
}

void HttpFetchHandler::flush() { object_.SaveRecords(); }

void HttpFetchHandler::open(bool truncate) {
    // Only one descriptor may be open at a time, which is why size() and reset() close theirs
    // before they call this.
    if (file_) throw std::logic_error("!m_file");
    int error = 0;
    // Truncation is done by deleting the file, because the open below appends to whatever exists.
    // A body that was never there is fine.
    if (truncate && !platform::RemoveFileAt(object_.FolderFd(), object_.BodyName(), error) && error != ENOENT) {
        throw std::system_error(CacheFileError(error),
                                "Failed to open file '" + platform::WideToUtf8(object_.BodyPath()) + "' for writing");
    }
    file_ = platform::OpenFileAt(object_.FolderFd(), object_.BodyName(), platform::OpenAtMode::AppendOrCreate, error);
    if (!file_) {
        throw std::system_error(CacheFileError(error),
                                "Failed to open file '" + platform::WideToUtf8(object_.BodyPath()) + "' for writing");
    }
    if (truncate) offset_ = 0;
}

void HttpFetchHandler::write(std::uint32_t count, const std::uint8_t* bytes) {
    if (!progress_) throw std::logic_error("No progress callback to report the write to");
    int error = 0;
    // A chunk of zero bytes needs no open file, yet it is still reported and counted, so the
    // destructor then stays silent.
    if (count != 0 && (!file_ || !platform::WriteAll(file_.Get(), bytes, count, error))) {
        throw std::runtime_error("Failed to write to file");
    }
    // The length is looked up at the first write only, so its record must be set by then; later
    // changes do not reach total_.
    if (writes_ == 0) total_ = EntityLength();
    // Reports the position before the chunk: at offset 1000 with 500 bytes the callback gets 1000
    // and 500, and the next chunk starts at 1500.
    progress_(total_, offset_, count);
    offset_ += count;
    ++writes_;
}

std::uint64_t HttpFetchHandler::size() {
    const bool wasOpen = static_cast<bool>(file_);
    // The file is closed before it is measured by name, then reopened for appending if it was
    // open, so the caller finds the handler in the state it left.
    file_.Reset();
    platform::EntryFacts facts;
    int error = 0;
    if (!platform::StatAt(object_.FolderFd(), object_.BodyName(), facts, error)) {
        if (error == ENOENT) return 0;
        throw std::system_error(CacheFileError(error), "Unable to determine file size");
    }
    if (facts.type != platform::EntryType::File) {
        throw std::system_error(CacheFileError(EINVAL), "Unable to determine file size");
    }
    if (wasOpen) open(false);
    offset_ = facts.size;
    return facts.size;
}

void HttpFetchHandler::reset() {
    const bool wasOpen = static_cast<bool>(file_);
    file_.Reset();
    open(true);
    // open() always leaves the file open, so it is closed again for a caller that had it closed.
    if (!wasOpen) file_.Reset();
}

void HttpFetchHandler::close() { file_.Reset(); }

}  // namespace XMLUpdater::v3

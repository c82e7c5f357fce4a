/*
 * Reads a file by descriptor, or a block of memory, through the same calls, and remembers the
 * first thing that went wrong. File reads go through ReadAt, which serves small reads near the
 * start from head_ and passes the rest to pread; ReadRanges feeds byte ranges to a sink in chunks.
 * The size and times taken at construction bound the reads and are what Unchanged compares with,
 * so it has to be asked after the reads it should cover.
 */
#include "platform/trust/SignedFileReader.h"
#include "platform/core/TimespecNanoseconds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace platform::trust {
namespace {

constexpr std::size_t kPageSize = 4096;

}  // namespace

SignedFileReader::SignedFileReader(int descriptor) noexcept : fd_(descriptor) {
    struct stat info {};
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0) {
        // fstat is not called for a negative descriptor, so errno would be stale and EBADF is
        // given instead.
        Fail(Failure::Io, descriptor < 0 ? EBADF : errno);
        return;
    }
    open_ = true;
    size_ = static_cast<std::uint64_t>(info.st_size);
    modified_ns_ = TimespecNanoseconds(info.st_mtim);
    changed_ns_ = TimespecNanoseconds(info.st_ctim);
}

SignedFileReader::SignedFileReader(std::span<const std::uint8_t> bytes) noexcept
    : fd_(-1), memory_(bytes), inMemory_(true), open_(true), size_(bytes.size()) {}

bool SignedFileReader::Fail(Failure failure, int error) noexcept {
    // Only the first failure is kept, as later ones tend to follow from it. The false returned
    // lets callers fail and return in one statement.
    if (failure_ == Failure::None) {
        failure_ = failure;
        error_ = error;
    }
    return false;
}

bool SignedFileReader::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!open_) return false;
    // The offset is tested first so that the subtraction cannot wrap. With size_ 100, offset 90
    // and 20 bytes wanted, 20 > 10 fails.
    if (offset > size_ || out.size() > size_ - offset) return Fail(Failure::CutShort);
    if (inMemory_) {
        std::copy_n(memory_.data() + offset, out.size(), out.data());
        return true;
    }
    readSinceCheck_ = true;
    if (offset + out.size() > kHeadSize) return ReadFromFile(offset, out);
    // Zero means the head has not been read yet. It is set only after a full read, so a failed one
    // leaves nothing half filled in use.
    if (headHeld_ == 0) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kHeadSize));
        if (!ReadFromFile(0, std::span<std::uint8_t>(head_.data(), held))) return false;
        headHeld_ = held;
    }
    std::copy_n(head_.data() + offset, out.size(), out.data());
    return true;
}

bool SignedFileReader::ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, hence the loop, and it leaves the descriptor's
        // own position alone.
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Fail(Failure::Io, errno);
        }
        // The range was within size_, so an end of file here means the file has shrunk since
        // construction.
        if (got == 0) return Fail(Failure::CutShort);
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> SignedFileReader::Read(std::uint64_t offset, std::size_t size) {
    // Checked before the vector is made, so an absurd size costs no allocation. If construction
    // failed, its Io failure stays, because Fail keeps the first one.
    if (!open_ || offset > size_ || size > size_ - offset) {
        Fail(Failure::CutShort);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!ReadAt(offset, bytes)) return std::nullopt;
    return bytes;
}

bool SignedFileReader::ReadRanges(const Ranges& ranges, const ChunkSink& sink) {
    if (!open_) return false;
    if (inMemory_) {
        for (const auto& [from, to] : ranges) {
            if (from >= to) continue;
            if (to > size_) return Fail(Failure::CutShort);
            for (std::uint64_t at = from; at < to;) {
                const std::uint64_t end = std::min<std::uint64_t>(to, at + kChunkSize);
                // A sink that returns false stops the walk without a failure being recorded. The
                // sink may already have had earlier bytes whenever the result is false.
                if (!sink(memory_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at)))) {
                    return false;
                }
                at = end;
            }
        }
        return true;
    }
    // One buffer per thread, kept for the next file: a fresh one would be mapped and faulted in page by page. It
    // starts on a page, where the kernel's copy into it runs fastest.
    struct PageAlignedFree {
        void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{kPageSize}); }
    };
    // All readers on the thread share this buffer, so a sink must use its bytes before returning
    // and must not start another file-backed ReadRanges.
    thread_local const std::unique_ptr<std::uint8_t[], PageAlignedFree> buffer(
        static_cast<std::uint8_t*>(::operator new[](kChunkSize, std::align_val_t{kPageSize})));
    // The buffer holds the bytes [held, heldEnd) of the file. Reads start on the chunk grid, so the kernel copies
    // whole aligned pages, and the few bytes between two ranges cost no read of their own.
    std::uint64_t held = 0;
    // Both start at zero on each call, so bytes left from an earlier file are not taken for this
    // one's.
    std::uint64_t heldEnd = 0;
    for (const auto& [from, to] : ranges) {
        for (std::uint64_t at = from; at < to;) {
            if (at < held || at >= heldEnd) {
                if (at >= size_) return Fail(Failure::CutShort);
                // Rounds down to the chunk grid: a position two and a half chunks in loads from
                // the start of the third chunk. A range that goes backwards simply loads again.
                held = at / kChunkSize * kChunkSize;
                heldEnd = std::min<std::uint64_t>(held + kChunkSize, size_);
                if (hook_) hook_(held);
                if (!ReadAt(held, std::span<std::uint8_t>(buffer.get(), static_cast<std::size_t>(heldEnd - held)))) {
                    return false;
                }
            }
            const std::uint64_t end = std::min(to, heldEnd);
            if (!sink(std::span<const std::uint8_t>(buffer.get() + (at - held), static_cast<std::size_t>(end - at)))) {
                return false;
            }
            at = end;
        }
    }
    return true;
}

const std::vector<std::uint8_t>* SignedFileReader::KeptDigest(const Ranges& ranges, std::string_view algorithm) const {
    for (const auto& entry : digests_) {
        if (entry.algorithm == algorithm && entry.ranges == ranges) return &entry.digest;
    }
    return nullptr;
}

void SignedFileReader::KeepDigest(const Ranges& ranges, std::string_view algorithm, std::vector<std::uint8_t> digest) {
    // The first digest kept for a key stays, so a pointer from KeptDigest is not overwritten by a
    // repeat.
    if (KeptDigest(ranges, algorithm) != nullptr) return;
    digests_.push_back({ranges, std::string(algorithm), std::move(digest)});
}

bool SignedFileReader::Unchanged() {
    if (!open_) return false;
    if (inMemory_) return true;
    // Nothing read since the file was last found as it was: what was read is still what the file held then.
    if (!readSinceCheck_) return true;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Fail(Failure::Io, errno);
    // The change time is compared as well because a writer can set the modification time back,
    // which itself moves the change time.
    if (static_cast<std::uint64_t>(info.st_size) != size_ || TimespecNanoseconds(info.st_mtim) != modified_ns_ ||
        TimespecNanoseconds(info.st_ctim) != changed_ns_) {
        return Fail(Failure::Changed);
    }
    // Cleared only after a match; after a failure the next call looks at the file again.
    readSinceCheck_ = false;
    return true;
}

}  // namespace platform::trust

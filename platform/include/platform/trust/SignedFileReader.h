#pragma once
// Reads a file under a signature check through a descriptor the caller keeps open: the first 4 KiB once for the
// headers, exact reads of the other small parts (certificate table, signature) at their offsets, and the signed
// ranges in chunks through one buffer per thread, reused from file to file, so a large file is never copied whole.
// The file is never reopened by path. A file cut short or changed while it is read is reported, never read past:
// nothing is mapped, so a truncation cannot fault the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::trust {

class SignedFileReader {
public:
    static constexpr std::size_t kChunkSize = 128 * 1024;

    enum class Failure { None, Io, CutShort, Changed };

    // [from, to) byte ranges of the file.
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;
    // Called before each block is read with the offset it starts at; lets a test change the file at a known point.
    using ChunkHook = std::function<void(std::uint64_t offset)>;

    // Notes the file's size and times; the descriptor is not owned.
    explicit SignedFileReader(int descriptor) noexcept;
    // Reads bytes already in memory (a file the program carries in its own image) without copying them first;
    // they must outlive the reader and never change.
    explicit SignedFileReader(std::span<const std::uint8_t> bytes) noexcept;
    SignedFileReader(const SignedFileReader&) = delete;
    SignedFileReader& operator=(const SignedFileReader&) = delete;

    // False when the descriptor could not be queried (the failure is then Io). Anything else that cannot be read
    // (a folder) fails at its first read with the system's error.
    bool IsOpen() const noexcept { return open_; }
    std::uint64_t Size() const noexcept { return size_; }
    Failure LastFailure() const noexcept { return failure_; }
    int LastError() const noexcept { return error_; }  // errno of an Io failure

    // Exactly `out.size()` bytes at `offset`; false when they lie beyond the size noted at the start or the file
    // gives fewer.
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);
    std::optional<std::vector<std::uint8_t>> Read(std::uint64_t offset, std::size_t size);

    // Hands the ranges, in order, to `sink` in pieces of at most kChunkSize, read in blocks of kChunkSize on the
    // file's chunk grid; empty ranges are skipped. False when a read fails or the sink answers false.
    bool ReadRanges(const Ranges& ranges, const ChunkSink& sink);

    // Whether the file still has the size and the modification and status-change times it had at the start;
    // a change is noted as the failure. Not asked again while nothing was read since it last said yes.
    bool Unchanged();

    void SetChunkHook(ChunkHook hook) { hook_ = std::move(hook); }

    // Digests already made of ranges of this file by algorithm name, so that the checks sharing a reader (each
    // signature, the catalog lookup) pass over the same ranges once per algorithm. Null when none was kept.
    const std::vector<std::uint8_t>* KeptDigest(const Ranges& ranges, std::string_view algorithm) const;
    void KeepDigest(const Ranges& ranges, std::string_view algorithm, std::vector<std::uint8_t> digest);

private:
    bool Fail(Failure failure, int error = 0) noexcept;
    bool ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> out);

    // The file's first bytes, read whole by the first read that lies within them: the headers are asked for in
    // several small pieces, some twice.
    static constexpr std::size_t kHeadSize = 4096;

    int fd_;
    std::span<const std::uint8_t> memory_;
    bool inMemory_ = false;
    bool open_ = false;
    std::uint64_t size_ = 0;
    std::int64_t modified_ns_ = 0;
    std::int64_t changed_ns_ = 0;
    Failure failure_ = Failure::None;
    bool readSinceCheck_ = true;   // false: nothing was read since Unchanged last found the file as it was
    std::size_t headHeld_ = 0;     // how many of the first bytes head_ holds
    std::array<std::uint8_t, kHeadSize> head_{};
    int error_ = 0;
    ChunkHook hook_;
    struct KeptDigestEntry {
        Ranges ranges;
        std::string algorithm;
        std::vector<std::uint8_t> digest;
    };
    std::vector<KeptDigestEntry> digests_;
};

}  // namespace platform::trust

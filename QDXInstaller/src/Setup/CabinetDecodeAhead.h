#pragma once

#include "core_tech/cabinet_decoder.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// A cabinet's files decoded into memory, file after file, on a thread of their own, so that the decoding runs while
// the program does other work (starts its log session, checks the cabinet's signature) and the files are written
// as each one is ready. The blocks of an MSZIP folder that each stand alone are inflated on two threads; at the
// first one that does not (damaged, or referring back into the block before it) the files not yet complete are
// decoded one after another as without this, which names the failure. It logs nothing and writes nothing to disk.
// Only a cabinet whose files together announce at most `budget` bytes is taken, and no file gets more bytes than it
// announced.
class CabinetDecodeAhead {
public:
    // What a reader gets of one file: the bytes decoded from where it asked on, and once the file is complete the
    // FDIERROR number of its decoding (0: done).
    struct Decoded {
        std::span<const std::uint8_t> bytes;
        bool complete = false;
        int result = 0;
    };

    // Opens the cabinet here and starts the thread; null when it does not open, when its files announce more than
    // `budget` bytes together or when the thread cannot start (the caller then decodes it itself, as without this).
    // `cabinet` must outlive the object.
    static std::unique_ptr<CabinetDecodeAhead> Start(std::span<const std::uint8_t> cabinet, std::size_t budget);
    ~CabinetDecodeAhead();
    CabinetDecodeAhead(const CabinetDecodeAhead&) = delete;
    CabinetDecodeAhead& operator=(const CabinetDecodeAhead&) = delete;

    // Whether these are the bytes it decodes.
    bool Decodes(std::span<const std::uint8_t> cabinet) const noexcept {
        return cabinet.data() == cabinet_.data() && cabinet.size() == cabinet_.size();
    }
    // The open cabinet (its files and place in a set); its decoding belongs to the thread.
    const core_tech::v1::cabinet_decoder& Decoder() const noexcept { return decoder_; }
    // Waits until file `index` (files are decoded in archive order) has at least a chunk of bytes past `from`
    // decoded, or is complete; gives its bytes from `from` on as far as they are decoded.
    Decoded WaitFor(std::size_t index, std::size_t from = 0);
    // Stops the decoding at its next block: the file it is at fails (Failure writing to target file), every later
    // one reports Application aborted.
    void Stop();

private:
    class Slot;

    explicit CabinetDecodeAhead(std::span<const std::uint8_t> cabinet) : cabinet_(cabinet) {}
    void Run();
    // Inflates the blocks on this thread and a helper; the files complete after it (all, unless a block failed).
    std::size_t RunBlocks();
    void InflateBlocks();
    // Marks block `index` inflated and publishes what the blocks inflated in order so far complete.
    void FinishBlock(std::size_t index);
    // Makes `length` bytes of file `index` visible to the reader.
    void Publish(std::size_t index, std::size_t length);

    std::span<const std::uint8_t> cabinet_;
    core_tech::v1::cabinet_decoder decoder_;
    // Plain pages: a region advised for huge pages costs a compaction and the zeroing of whole huge pages up front,
    // more than the decoding of a payload this size saves.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> lengths_;
    std::vector<int> results_;
    // The MSZIP blocks inflated each alone (none: the files are decoded one after another), each file's place in
    // their bytes, which block is inflated, and how many from the first on are.
    std::vector<core_tech::v1::cabinet_block> blocks_;
    std::vector<std::uint64_t> folderOffsets_;
    std::vector<std::uint8_t> blockDone_;
    std::size_t blocksInOrder_ = 0;
    std::atomic<std::size_t> nextBlock_{0};
    std::atomic<bool> blockFailed_{false};

    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t done_ = 0;  // files decoded (or failed) so far
    // What the reader waits for: bytes of this file up to this length (kNobody: it does not wait).
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t awaitedIndex_ = kNobody;
    std::size_t awaitedLength_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

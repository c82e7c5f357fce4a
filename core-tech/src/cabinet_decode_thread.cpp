#include "core_tech/cabinet_decode_thread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace core_tech::v1 {
namespace {

// Large enough that a handoff costs little against the decoding of its bytes, small enough that a waiting writer
// gets a big file's bytes soon.
constexpr std::size_t chunk_size = 256u * 1024u;
// The most an MSZIP block decodes to.
constexpr std::size_t mszip_block_size = 32768;

int error_of(cabinet_error error) { return static_cast<int>(error); }

// What a file taken by skip goes to.
class dropping_sink final : public cabinet_sink {
public:
    bool write(const std::uint8_t*, std::size_t) override { return true; }
};

}  // namespace

// The decoder's output for one file, copied into the pool as it comes, but for its first `handed` bytes, which the
// blocks already handed on.
class cabinet_decode_thread::chunk_sink final : public cabinet_sink {
public:
    chunk_sink(cabinet_decode_thread& owner, std::size_t file, std::size_t handed) noexcept
        : owner_(owner), file_(file), handed_(handed) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        const std::size_t kept = std::min(size, handed_);
        handed_ -= kept;
        try {
            return owner_.append(file_, data + kept, size - kept);
        } catch (...) {
            return false;
        }
    }

private:
    cabinet_decode_thread& owner_;
    std::size_t file_;
    std::size_t handed_;
};

cabinet_decode_thread::cabinet_decode_thread(cabinet_decoder& decoder, std::span<const std::uint8_t> cabinet,
                                             std::size_t pool_bytes) noexcept
    : decoder_(decoder), cabinet_(cabinet), pool_chunks_(std::max<std::size_t>(2, pool_bytes / chunk_size)) {}

cabinet_decode_thread::~cabinet_decode_thread() {
    stop();
    if (thread_.joinable()) thread_.join();
}

bool cabinet_decode_thread::start() noexcept {
    if (started_) return true;
    try {
        // Returning a chunk then never allocates.
        free_.reserve(pool_chunks_);
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        return false;
    }
    started_ = true;
    return true;
}

void cabinet_decode_thread::stop() noexcept {
    std::scoped_lock lock(lock_);
    stopped_ = true;
    producer_wake_.notify_all();
    consumer_wake_.notify_all();
}

void cabinet_decode_thread::run() noexcept {
    const std::size_t count = decoder_.files().size();
    std::size_t first = 0;
    std::size_t handed = 0;
    try {
        first = run_blocks(handed);
    } catch (...) {
        // The decoder takes the files from the first one not complete.
    }
    for (std::size_t index = first; index < count; ++index) {
        {
            std::scoped_lock lock(lock_);
            if (stopped_) break;
        }
        chunk_sink sink(*this, index, index == first ? handed : 0);
        const int result = decoder_.extract(index, sink);
        bool ended = false;
        try {
            ended = end_file(index, result);
        } catch (...) {
            ended = false;
        }
        if (!ended) break;
    }
    std::scoped_lock lock(lock_);
    try {
        if (filling_ && !filling_->pieces.empty()) ready_.push_back(std::move(filling_));
    } catch (...) {
        // The caller hears of the files it does not get as a failure.
    }
    finished_ = true;
    consumer_wake_.notify_all();
}

std::size_t cabinet_decode_thread::run_blocks(std::size_t& handed) {
    handed = 0;
    std::vector<cabinet_block> blocks;
    std::vector<std::uint64_t> offsets;
    std::uint64_t total = 0;
    if (cabinet_.empty() || !decoder_.mszip_blocks(blocks, offsets, total)) return 0;
    const std::vector<cabinet_file>& files = decoder_.files();
    mszip_block_inflater inflater;
    const std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[mszip_block_size]);
    if (!out) return 0;
    // Bytes that could not be handed on (stopped, or no memory) end the thread: nothing more is decoded.
    const auto hand_on = [&](std::size_t file, const std::uint8_t* data, std::size_t size, bool last) {
        try {
            return append(file, data, size) && (!last || end_file(file, 0));
        } catch (...) {
            return false;
        }
    };
    std::size_t file = 0;
    for (const cabinet_block& block : blocks) {
        if (!inflater.inflate(cabinet_, block, out.get())) return file;
        const std::uint64_t end = block.output + block.size;
        // Each file's bytes in this block, in order; the blocks laid out one after another cover every file.
        while (file < files.size() && offsets[file] <= end) {
            const std::uint64_t from = std::max(offsets[file], block.output);
            const std::uint64_t to = std::max(from, std::min(offsets[file] + files[file].size, end));
            const bool last = offsets[file] + files[file].size <= end;
            if (!hand_on(file, out.get() + (from - block.output), static_cast<std::size_t>(to - from), last)) {
                return files.size();
            }
            if (!last) {
                handed += static_cast<std::size_t>(to - from);
                break;
            }
            ++file;
            handed = 0;
        }
    }
    return file;
}

std::unique_ptr<cabinet_decode_thread::chunk> cabinet_decode_thread::take_free() {
    std::unique_lock lock(lock_);
    while (!stopped_) {
        if (!free_.empty()) {
            std::unique_ptr<chunk> taken = std::move(free_.back());
            free_.pop_back();
            taken->used = 0;
            taken->pieces.clear();
            return taken;
        }
        if (chunks_made_ < pool_chunks_) {
            ++chunks_made_;
            lock.unlock();
            auto made = std::make_unique<chunk>();
            // Not zeroed: every byte read from it was written first.
            made->bytes.reset(new (std::nothrow) std::uint8_t[chunk_size]);
            return made->bytes ? std::move(made) : nullptr;
        }
        producer_waiting_ = true;
        producer_wake_.wait(lock);
        producer_waiting_ = false;
    }
    return nullptr;
}

void cabinet_decode_thread::publish(std::unique_ptr<chunk> filled) {
    std::scoped_lock lock(lock_);
    ready_.push_back(std::move(filled));
    if (consumer_waiting_) consumer_wake_.notify_one();
}

bool cabinet_decode_thread::append(std::size_t file, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (!filling_) filling_ = take_free();
        if (!filling_) return false;
        chunk& into = *filling_;
        const std::size_t count = std::min(size, chunk_size - into.used);
        std::memcpy(into.bytes.get() + into.used, data, count);
        if (!into.pieces.empty() && into.pieces.back().file == file && !into.pieces.back().last) {
            into.pieces.back().to += count;
        } else {
            into.pieces.push_back(piece{file, into.used, into.used + count, false, 0});
        }
        into.used += count;
        data += count;
        size -= count;
        if (into.used == chunk_size) publish(std::move(filling_));
    }
    return true;
}

bool cabinet_decode_thread::end_file(std::size_t file, int result) {
    if (!filling_) filling_ = take_free();
    if (!filling_) return false;
    chunk& into = *filling_;
    if (!into.pieces.empty() && into.pieces.back().file == file && !into.pieces.back().last) {
        into.pieces.back().last = true;
        into.pieces.back().result = result;
    } else {
        into.pieces.push_back(piece{file, into.used, into.used, true, result});
    }
    bool waiting = false;
    {
        std::scoped_lock lock(lock_);
        waiting = consumer_waiting_;
    }
    // A waiting writer gets the file now rather than when the chunk is full.
    if (waiting) publish(std::move(filling_));
    return true;
}

bool cabinet_decode_thread::next_piece(piece& next, const std::uint8_t*& bytes) {
    while (true) {
        if (reading_ && reading_piece_ < reading_->pieces.size()) {
            next = reading_->pieces[reading_piece_++];
            bytes = reading_->bytes.get();
            return true;
        }
        std::unique_lock lock(lock_);
        if (reading_) {
            free_.push_back(std::move(reading_));
            if (producer_waiting_) producer_wake_.notify_one();
        }
        while (ready_.empty() && !finished_ && !stopped_) {
            consumer_waiting_ = true;
            consumer_wake_.wait(lock);
        }
        consumer_waiting_ = false;
        if (ready_.empty()) return false;
        reading_ = std::move(ready_.front());
        ready_.pop_front();
        reading_piece_ = 0;
    }
}

int cabinet_decode_thread::extract(std::size_t index, cabinet_sink& sink) noexcept {
    if (!started_) return decoder_.extract(index, sink);
    if (index != next_file_) return error_of(cabinet_error::user_abort);
    ++next_file_;
    bool refused = false;
    piece next;
    const std::uint8_t* bytes = nullptr;
    while (next_piece(next, bytes)) {
        if (next.file != index) break;
        if (!refused && next.to > next.from) {
            try {
                refused = !sink.write(bytes + next.from, next.to - next.from);
            } catch (...) {
                refused = true;
            }
        }
        if (next.last) return refused ? error_of(cabinet_error::target_file) : next.result;
    }
    // The thread ended before the file: it ran out of memory for its chunks.
    return error_of(cabinet_error::alloc_fail);
}

void cabinet_decode_thread::skip(std::size_t index) noexcept {
    if (!started_) return;
    dropping_sink dropped;
    (void)extract(index, dropped);
}

}  // namespace core_tech::v1

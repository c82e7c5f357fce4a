#pragma once

#include "core_tech/cabinet_decoder.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// An open cabinet's files decoded one after another on a thread of their own, into a bounded pool of chunks, while
// the caller writes out the bytes decoded before: the decoding and the writing overlap instead of taking turns.
// The caller gets what cabinet_decoder::extract gives, file by file: the same results, and the same bytes for every
// file that succeeds (of one that fails, some bytes may come before the failure or not). When the cabinet's bytes are
// given and its one folder is MSZIP, its blocks that each stand alone are inflated by mszip_block_inflater, which is
// faster; at the first one that does not (damaged, or referring back into the block before it) the files not yet
// complete are decoded by the decoder, which names the failure. At most `pool_bytes` decoded bytes (rounded down to whole chunks
// of 256 KiB, at least two) wait for the caller.
namespace core_tech::v1 {

class cabinet_decode_thread {
public:
    static constexpr std::size_t default_pool_bytes = 4u * 1024u * 1024u;

    // `decoder` must be open and stay alive; from start on it belongs to the thread until this object is gone.
    // `cabinet`: the bytes the decoder was opened on (empty: the decoder decodes every file).
    explicit cabinet_decode_thread(cabinet_decoder& decoder, std::span<const std::uint8_t> cabinet = {},
                                   std::size_t pool_bytes = default_pool_bytes) noexcept;
    cabinet_decode_thread(const cabinet_decode_thread&) = delete;
    cabinet_decode_thread& operator=(const cabinet_decode_thread&) = delete;
    // Stops the decoding at its next chunk and waits for the thread.
    ~cabinet_decode_thread();

    // Starts the thread; false when it cannot start (extract and skip then decode on the caller's thread, as
    // cabinet_decoder::extract does).
    bool start() noexcept;
    // Hands file `index` to `sink` as it decodes: 0 or the FDIERROR number of its decoding, target_file when the
    // sink refused bytes (the rest of the file is then dropped). Files are taken in archive order, each once, by
    // extract or skip; another index is user_abort.
    int extract(std::size_t index, cabinet_sink& sink) noexcept;
    // Drops file `index` (its bytes are decoded all the same, as the next file's decoding would).
    void skip(std::size_t index) noexcept;

private:
    // A run of one file's bytes in a chunk; `last` ends the file with its decoder's result.
    struct piece {
        std::size_t file = 0;
        std::size_t from = 0;
        std::size_t to = 0;
        bool last = false;
        int result = 0;
    };
    struct chunk {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t used = 0;
        std::vector<piece> pieces;
    };
    class chunk_sink;

    void run() noexcept;
    // Inflates the blocks and hands their bytes on: the first file not complete after it (all, unless a block
    // failed), with `handed` set to the bytes of it already handed on.
    std::size_t run_blocks(std::size_t& handed);
    // Producer side: appends bytes (or the file's end) to the chunk being filled.
    bool append(std::size_t file, const std::uint8_t* data, std::size_t size);
    bool end_file(std::size_t file, int result);
    // A chunk to fill, waiting while the pool is all in use; null once stopped (or out of memory).
    std::unique_ptr<chunk> take_free();
    void publish(std::unique_ptr<chunk> filled);
    // Consumer side: the next piece, waiting for it; false when the thread ended without it.
    bool next_piece(piece& next, const std::uint8_t*& bytes);
    void stop() noexcept;

    cabinet_decoder& decoder_;
    std::span<const std::uint8_t> cabinet_;
    std::size_t pool_chunks_;
    bool started_ = false;
    std::size_t next_file_ = 0;

    std::unique_ptr<chunk> filling_;  // the thread's

    std::mutex lock_;
    std::condition_variable producer_wake_;
    std::condition_variable consumer_wake_;
    std::deque<std::unique_ptr<chunk>> ready_;
    std::vector<std::unique_ptr<chunk>> free_;
    std::size_t chunks_made_ = 0;
    // The chunk the caller reads and how far.
    std::unique_ptr<chunk> reading_;
    std::size_t reading_piece_ = 0;
    bool consumer_waiting_ = false;
    bool producer_waiting_ = false;
    bool finished_ = false;
    bool stopped_ = false;
    std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace core_tech::v1

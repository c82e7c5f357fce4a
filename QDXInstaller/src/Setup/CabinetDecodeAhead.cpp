#include "QDXInstaller/src/Setup/CabinetDecodeAhead.h"
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace {

namespace ct = core_tech::v1;

// What a reader waits for at least before it wakes, unless the file completes first: writes of this size keep the
// system calls few while the file is written as it decodes.
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

// One file's bytes into its slot of the buffer, published as they come; never past what the file announced, and not
// once the reader stopped. The first `published` bytes are there already (inflated by blocks) and the reader may be
// reading them: they are not written again.
class CabinetDecodeAhead::Slot final : public ct::cabinet_sink {
public:
    Slot(CabinetDecodeAhead& owner, std::size_t index, std::size_t capacity, std::size_t published)
        : owner_(owner), index_(index), capacity_(capacity), published_(published) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        if (size > capacity_ - length || owner_.stop_.load()) return false;
        const std::size_t kept = std::min(size, published_ - std::min(published_, length));
        std::uint8_t* const at = owner_.buffer_.get() + owner_.offsets_[index_] + length;
        if (size > kept) std::memcpy(at + kept, data + kept, size - kept);
        length += size;
        if (length > published_) owner_.Publish(index_, length);
        return true;
    }
    std::size_t length = 0;

private:
    CabinetDecodeAhead& owner_;
    std::size_t index_;
    std::size_t capacity_;
    std::size_t published_;
};

std::unique_ptr<CabinetDecodeAhead> CabinetDecodeAhead::Start(std::span<const std::uint8_t> cabinet,
                                                              std::size_t budget) {
    std::unique_ptr<CabinetDecodeAhead> ahead(new CabinetDecodeAhead(cabinet));
    if (cabinet.empty() || ahead->decoder_.open(ct::get_cabinet_api(), ct::cabinet_source::from_memory(cabinet)) != 0) {
        return nullptr;
    }
    const std::vector<ct::cabinet_file>& files = ahead->decoder_.files();
    std::size_t total = 0;
    ahead->offsets_.reserve(files.size());
    for (const ct::cabinet_file& file : files) {
        if (file.size > budget - total) return nullptr;
        ahead->offsets_.push_back(total);
        total += file.size;
    }
    std::uint64_t folderTotal = 0;
    if (ahead->decoder_.mszip_blocks(ahead->blocks_, ahead->folderOffsets_, folderTotal) && folderTotal <= budget) {
        // The files keep their places in the folder's bytes, where the blocks inflate.
        total = static_cast<std::size_t>(folderTotal);
        ahead->offsets_.assign(ahead->folderOffsets_.begin(), ahead->folderOffsets_.end());
        ahead->blockDone_.assign(ahead->blocks_.size(), 0);
    } else {
        ahead->blocks_.clear();
    }
    ahead->buffer_.reset(new (std::nothrow) std::uint8_t[total == 0 ? 1 : total]);
    if (!ahead->buffer_) return nullptr;
    ahead->lengths_.assign(files.size(), 0);
    ahead->results_.assign(files.size(), 0);
    try {
        ahead->thread_ = std::thread([raw = ahead.get()] { raw->Run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return ahead;
}

CabinetDecodeAhead::~CabinetDecodeAhead() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void CabinetDecodeAhead::Run() {
    const std::vector<ct::cabinet_file>& files = decoder_.files();
    const std::size_t complete = blocks_.empty() ? 0 : RunBlocks();
    for (std::size_t index = complete; index < files.size(); ++index) {
        int result = CCvCabExtractor::kErrorUserAbort;
        if (!stop_.load()) {
            std::size_t published = 0;
            {
                std::scoped_lock lock(lock_);
                published = lengths_[index];
            }
            Slot slot(*this, index, files[index].size, published);
            result = decoder_.extract(index, slot);
        }
        std::scoped_lock lock(lock_);
        results_[index] = result;
        done_ = index + 1;
        changed_.notify_all();
    }
}

std::size_t CabinetDecodeAhead::RunBlocks() {
    std::thread helper;
    try {
        helper = std::thread([this] { InflateBlocks(); });
    } catch (const std::system_error&) {
        // One thread inflates them all.
    }
    InflateBlocks();
    if (helper.joinable()) helper.join();
    std::scoped_lock lock(lock_);
    return done_;
}

void CabinetDecodeAhead::InflateBlocks() {
    ct::mszip_block_inflater inflater;
    while (!stop_.load() && !blockFailed_.load()) {
        const std::size_t index = nextBlock_.fetch_add(1);
        if (index >= blocks_.size()) return;
        const ct::cabinet_block& block = blocks_[index];
        if (!inflater.inflate(cabinet_, block, buffer_.get() + block.output)) {
            blockFailed_.store(true);
            return;
        }
        FinishBlock(index);
    }
}

void CabinetDecodeAhead::FinishBlock(std::size_t index) {
    std::scoped_lock lock(lock_);
    blockDone_[index] = 1;
    if (index != blocksInOrder_) return;
    while (blocksInOrder_ < blocks_.size() && blockDone_[blocksInOrder_] != 0) ++blocksInOrder_;
    const std::uint64_t inflated = blocksInOrder_ < blocks_.size() ? blocks_[blocksInOrder_].output
                                                                   : blocks_.back().output + blocks_.back().size;
    const std::vector<ct::cabinet_file>& files = decoder_.files();
    bool wake = false;
    while (done_ < files.size()) {
        const std::uint64_t start = folderOffsets_[done_];
        const std::uint64_t end = start + files[done_].size;
        if (end > inflated) {
            // Part of a big file: the reader writes it as it comes, as it does from the one-after-another decoding.
            lengths_[done_] = inflated > start ? static_cast<std::size_t>(inflated - start) : 0;
            wake = wake || (done_ == awaitedIndex_ && lengths_[done_] >= awaitedLength_);
            break;
        }
        lengths_[done_] = files[done_].size;
        results_[done_] = 0;
        ++done_;
        wake = true;
    }
    if (wake) changed_.notify_all();
}

void CabinetDecodeAhead::Publish(std::size_t index, std::size_t length) {
    std::scoped_lock lock(lock_);
    lengths_[index] = length;
    // The reader is woken only when what it waits for is there, not for every block.
    if (index == awaitedIndex_ && length >= awaitedLength_) changed_.notify_all();
}

CabinetDecodeAhead::Decoded CabinetDecodeAhead::WaitFor(std::size_t index, std::size_t from) {
    std::unique_lock lock(lock_);
    if (index >= results_.size()) return {{}, true, CCvCabExtractor::kErrorUserAbort};
    awaitedIndex_ = index;
    awaitedLength_ = from + kChunk;
    changed_.wait(lock, [&] { return done_ > index || lengths_[index] >= from + kChunk; });
    awaitedIndex_ = kNobody;
    const std::size_t length = lengths_[index];
    Decoded decoded;
    decoded.bytes = std::span<const std::uint8_t>(buffer_.get() + offsets_[index] + std::min(from, length),
                                                  length - std::min(from, length));
    decoded.complete = done_ > index;
    decoded.result = decoded.complete ? results_[index] : 0;
    return decoded;
}

void CabinetDecodeAhead::Stop() { stop_.store(true); }

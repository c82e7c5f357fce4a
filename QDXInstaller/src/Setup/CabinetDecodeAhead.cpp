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
// once the reader stopped.
class CabinetDecodeAhead::Slot final : public ct::cabinet_sink {
public:
    Slot(CabinetDecodeAhead& owner, std::size_t index, std::size_t capacity)
        : owner_(owner), index_(index), capacity_(capacity) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        if (size > capacity_ - length || owner_.stop_.load()) return false;
        std::memcpy(owner_.buffer_.get() + owner_.offsets_[index_] + length, data, size);
        length += size;
        owner_.Publish(index_, length);
        return true;
    }
    std::size_t length = 0;

private:
    CabinetDecodeAhead& owner_;
    std::size_t index_;
    std::size_t capacity_;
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
    for (std::size_t index = 0; index < files.size(); ++index) {
        int result = CCvCabExtractor::kErrorUserAbort;
        if (!stop_.load()) {
            Slot slot(*this, index, files[index].size);
            result = decoder_.extract(index, slot);
        }
        std::scoped_lock lock(lock_);
        results_[index] = result;
        done_ = index + 1;
        changed_.notify_all();
    }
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

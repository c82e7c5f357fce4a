#include "QDXInstaller/src/Setup/CabinetDecodeAhead.h"

#include <cstring>
#include <new>
#include <system_error>

namespace {

namespace ct = core_tech::v1;

constexpr int kUserAbort = 11;

// One file's bytes into its slot of the buffer; never past what it announced, and not once the reader stopped.
class SlotSink final : public ct::cabinet_sink {
public:
    SlotSink(std::uint8_t* slot, std::size_t capacity, const std::atomic<bool>& stop) : slot_(slot), capacity_(capacity), stop_(stop) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        if (size > capacity_ - length || stop_) return false;
        std::memcpy(slot_ + length, data, size);
        length += size;
        return true;
    }
    std::size_t length = 0;

private:
    std::uint8_t* slot_;
    std::size_t capacity_;
    const std::atomic<bool>& stop_;
};

}  // namespace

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
        const bool stopped = stop_.load();
        int result = kUserAbort;
        std::size_t length = 0;
        if (!stopped) {
            SlotSink sink(buffer_.get() + offsets_[index], files[index].size, stop_);
            result = decoder_.extract(index, sink);
            length = sink.length;
        }
        std::scoped_lock lock(lock_);
        results_[index] = result;
        lengths_[index] = length;
        done_ = index + 1;
        changed_.notify_all();
    }
}

CabinetDecodeAhead::Decoded CabinetDecodeAhead::WaitFor(std::size_t index) {
    std::unique_lock lock(lock_);
    if (index >= results_.size()) return {kUserAbort, {}};
    changed_.wait(lock, [&] { return done_ > index; });
    return {results_[index], std::span<const std::uint8_t>(buffer_.get() + offsets_[index], lengths_[index])};
}

void CabinetDecodeAhead::Stop() { stop_.store(true); }

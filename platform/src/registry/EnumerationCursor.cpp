#include "EnumerationCursor.h"

#include <algorithm>
#include <utility>

namespace platform::registry {

std::optional<EnumerationCursor::Position> EnumerationCursor::Resume(KeyId key, std::uint32_t index) const {
    std::scoped_lock lock(mutex_);
    if (!position_ || position_->key != key) return std::nullopt;
    if (index != position_->index && index != position_->index + 1) return std::nullopt;
    return position_;
}

void EnumerationCursor::Remember(Position position, std::optional<Ahead> ahead) {
    std::scoped_lock lock(mutex_);
    position_ = std::move(position);
    ahead_ = std::move(ahead);
}

std::vector<NamedValue> EnumerationCursor::RecycledValues() {
    std::scoped_lock lock(mutex_);
    if (!ahead_) return {};
    std::vector<NamedValue> values = std::move(ahead_->values);
    ahead_.reset();
    return values;
}

void EnumerationCursor::Forget() noexcept {
    std::scoped_lock lock(mutex_);
    position_.reset();
    ahead_.reset();
}

std::uint32_t EnumerationCursor::ReadAheadSize() {
    std::scoped_lock lock(mutex_);
    if (ahead_) {
        // All of it used: read more next time; cut short by a commit: about what was used before it came.
        const std::size_t read = std::max(ahead_->subkeys.size(), ahead_->values.size());
        const std::size_t used = ahead_->next;
        const std::size_t wanted = used >= read ? std::size_t{readAhead_} * 2 : used * 2;
        readAhead_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(wanted, kMinReadAhead, kMaxReadAhead));
    }
    return readAhead_;
}

bool EnumerationCursor::Restamp(KeyId key, std::uint32_t index, const CommitStamp& stamp, const Snapshot& snapshot,
                                std::int64_t journal, const Added& added) {
    std::scoped_lock lock(mutex_);
    if (!position_ || !ahead_ || position_->key != key || index != position_->index + 1) return false;
    const std::size_t count = std::max(ahead_->subkeys.size(), ahead_->values.size());
    const bool left = ahead_->next < count;
    if (!left && (!ahead_->complete || added.any)) return false;
    // A subkey added before the last one read ahead falls among them (the ones not taken still hold their names).
    if (added.firstSubkey && left && !(ahead_->folded.back() < *added.firstSubkey)) return false;
    ahead_->stamp = stamp;
    if (added.any) ahead_->complete = false;
    position_->snapshot = snapshot;
    position_->journal = journal;
    return true;
}

bool EnumerationCursor::CanTake(KeyId key, std::uint32_t index, const CommitStamp& stamp, std::size_t count,
                                bool& left) const {
    if (!position_ || !ahead_ || position_->key != key || index != position_->index + 1) return false;
    if (!(ahead_->stamp == stamp)) return false;
    left = ahead_->next < count;
    return left || ahead_->complete;
}

bool EnumerationCursor::TakeSubkey(KeyId key, std::uint32_t index, const CommitStamp& stamp,
                                   std::optional<SubkeyEntry>& entry) {
    std::scoped_lock lock(mutex_);
    bool left = false;
    if (!CanTake(key, index, stamp, ahead_ ? ahead_->subkeys.size() : 0, left)) return false;
    if (!left) {
        entry.reset();
        position_.reset();
        ahead_.reset();
        return true;
    }
    entry = std::move(ahead_->subkeys[ahead_->next]);
    position_->index = index;
    position_->folded = std::move(ahead_->folded[ahead_->next]);
    ++ahead_->next;
    return true;
}

bool EnumerationCursor::TakeValue(KeyId key, std::uint32_t index, const CommitStamp& stamp, NamedValue& value,
                                  bool& found) {
    std::scoped_lock lock(mutex_);
    bool left = false;
    if (!CanTake(key, index, stamp, ahead_ ? ahead_->values.size() : 0, left)) return false;
    found = left;
    if (!left) {
        position_.reset();
        ahead_.reset();
        return true;
    }
    // Copied, not moved: the entry keeps its buffers for the next read to fill.
    const NamedValue& entry = ahead_->values[ahead_->next];
    value.name.assign(entry.name);
    value.type = entry.type;
    value.data.assign(entry.data.begin(), entry.data.end());
    position_->index = index;
    position_->rowId = ahead_->rows[ahead_->next];
    ++ahead_->next;
    return true;
}

}  // namespace platform::registry

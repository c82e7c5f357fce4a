#include "EnumerationCursor.h"

#include <utility>

namespace platform::registry {

std::optional<EnumerationCursor::Position> EnumerationCursor::Resume(KeyId key, std::uint32_t index) const {
    std::scoped_lock lock(mutex_);
    if (!position_ || position_->key != key) return std::nullopt;
    if (index != position_->index && index != position_->index + 1) return std::nullopt;
    return position_;
}

void EnumerationCursor::Remember(Position position) {
    std::scoped_lock lock(mutex_);
    position_ = std::move(position);
}

void EnumerationCursor::Forget() noexcept {
    std::scoped_lock lock(mutex_);
    position_.reset();
}

}  // namespace platform::registry

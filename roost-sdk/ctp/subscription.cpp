/*
 * Moves and ends a client subscription, emptying the source of a move so that the id is
 * unsubscribed once.
 */
#include "roost-sdk/ctp/external_client.h"

#include <utility>

namespace ctp::v1 {

subscription::subscription(subscription&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), id_(std::exchange(other.id_, 0)) {}

subscription& subscription::operator=(subscription&& other) noexcept {
    if (this != &other) {
        // Ends the subscription held so far, which overwriting the id would leave running.
        reset();
        client_ = std::exchange(other.client_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void subscription::reset() noexcept {
    if (client_ != nullptr && id_ != 0) client_->unsubscribe(id_);
    client_ = nullptr;
    id_ = 0;
}

}  // namespace ctp::v1

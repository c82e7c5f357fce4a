#pragma once

#include "roost-sdk/ctp/setting_manager.h"

#include <cstdint>
#include <span>

namespace ctp::detail {

// A receiver of the client's own that takes a value's bytes as they arrived, instead of room to copy them into
// first; the client hands them over this way when the receiver is one.
class units_receiver : public framework::v1::setting_value {
public:
    virtual void take_bytes(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace ctp::detail

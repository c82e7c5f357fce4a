#pragma once

#include "core_tech/cabinet_decoder.h"

#include <cstdint>
#include <string>

namespace setup_test_support {

// Keeps the bytes a cabinet decoder gives it.
class MemorySink final : public core_tech::v1::cabinet_sink {
public:
    bool write(const std::uint8_t* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    std::string bytes;
};

}  // namespace setup_test_support

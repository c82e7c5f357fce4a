#pragma once

#include <cstdint>
#include <streambuf>
#include <vector>

namespace SKVS_DAD::internal {

// A stream buffer over a byte vector: what is written is appended to the vector, what is read comes from it.
class cryptolib_buf : public std::streambuf {
public:
    cryptolib_buf() = default;
    explicit cryptolib_buf(std::vector<std::uint8_t> bytes);
    ~cryptolib_buf() override = default;

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize count) override;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace SKVS_DAD::internal

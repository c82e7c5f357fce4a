/*
 * Serves reads straight from the vector given at construction and appends each write to it, with
 * no put area in between.
 */
#include "XmlUpdater/WebCache/cryptolib_buf.h"

namespace SKVS_DAD::internal {

cryptolib_buf::cryptolib_buf(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    char* begin = reinterpret_cast<char*>(bytes_.data());
    setg(begin, begin, begin + bytes_.size());
}

cryptolib_buf::int_type cryptolib_buf::overflow(int_type c) {
    // An eof argument appends nothing and still reports success, as not_eof returns a value other
    // than eof.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    bytes_.push_back(static_cast<std::uint8_t>(traits_type::to_char_type(c)));
    return c;
}

std::streamsize cryptolib_buf::xsputn(const char_type* s, std::streamsize count) {
    bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(s), reinterpret_cast<const std::uint8_t*>(s) + count);
    return count;
}

}  // namespace SKVS_DAD::internal

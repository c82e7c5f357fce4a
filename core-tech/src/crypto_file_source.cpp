#include "core_tech/hash_source_file.h"

#include "core_tech/error_category.h"

#include <cerrno>

namespace core_tech::v1::crypto::detail {

hash_source_file::~hash_source_file() {
    file_->clear();
    file_->seekg(0);
}

outcome<std::uint32_t> hash_source_file::size() {
    const std::streampos here = file_->tellg();
    file_->seekg(0, std::ios::end);
    const std::streampos end = file_->tellg();
    file_->seekg(here);
    if (here < 0 || end < 0 || !*file_) {
        file_->clear();
        return make_generic_error(EIO);
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(end));
}

outcome<std::uint32_t> hash_source_file::read(void* buffer, std::uint32_t count) {
    file_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    const std::streamsize got = file_->gcount();
    if (file_->bad()) return make_generic_error(EIO);
    // End of file sets failbit on a short read; the next read then reports 0.
    if (file_->eof()) file_->clear(std::ios::eofbit);
    return static_cast<std::uint32_t>(got);
}

}  // namespace core_tech::v1::crypto::detail

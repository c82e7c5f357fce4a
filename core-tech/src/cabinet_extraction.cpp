#include "cabinet_extraction.h"

#include "core_tech/cabinet.h"
#include "core_tech/error_report.h"
#include "core_tech/fail_fast.h"
#include "core_tech/path_helpers.h"
#include "platform/FileSystem.h"
#include "platform/TextEncoding.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace core_tech::v1 {

// A file handle given to the decoder: the cabinet (read from memory) or one entry being written.
struct cabinet_extraction::handle {
    bool output = false;
    std::uint64_t position = 0;
    cabinet_pending_entry* entry = nullptr;
};

namespace {

cabinet_extraction::handle* as_handle(mspack_file* file) noexcept {
    return reinterpret_cast<cabinet_extraction::handle*>(file);
}

}  // namespace

cabinet_extraction* current_cabinet_extraction() noexcept {
    return static_cast<cabinet_extraction*>(get_thread_local_data()->context_slot);
}

void set_current_cabinet_extraction(cabinet_extraction* extraction) noexcept {
    get_thread_local_data()->context_slot = extraction;
}

cabinet_extraction::cabinet_extraction(std::wstring_view path) : path_(path) {
    system_.open = &cabinet_extraction::open;
    system_.close = &cabinet_extraction::close;
    system_.read = &cabinet_extraction::read;
    system_.write = &cabinet_extraction::write;
    system_.seek = &cabinet_extraction::seek;
    system_.tell = &cabinet_extraction::tell;
    system_.message = &cabinet_extraction::message;
    system_.alloc = &cabinet_extraction::alloc;
    system_.free = &cabinet_extraction::free_block;
    system_.copy = &cabinet_extraction::copy;
    system_.null_ptr = nullptr;
}

cabinet_extraction::~cabinet_extraction() = default;

bool cabinet_extraction::load() {
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(platform::WideToUtf8(path_), error);
    std::uint64_t size = 0;
    if (!fd.IsValid() || !platform::GetFileSize(fd.Get(), size, error)) {
        last_error = {error, std::system_category()};
        return false;
    }
    // A cabinet states its size in 32 bits; anything larger is not one.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        last_error = std::make_error_code(std::errc::file_too_large);
        return false;
    }
    bytes_.resize(static_cast<std::size_t>(size));
    if (size != 0 && !platform::ReadFileFromStart(fd.Get(), reinterpret_cast<char*>(bytes_.data()), bytes_.size(), error)) {
        last_error = {error, std::system_category()};
        bytes_.clear();
        return false;
    }
    return true;
}

mspack_file* cabinet_extraction::open(mspack_system*, const char*, int mode) {
    cabinet_extraction* extraction = current_cabinet_extraction();
    if (extraction == nullptr) return nullptr;
    try {
        return mode == MSPACK_SYS_OPEN_READ ? extraction->open_input()
               : mode == MSPACK_SYS_OPEN_WRITE ? extraction->open_output()
                                               : nullptr;
    } catch (...) {
        extraction->last_error = make_error_from_current_exception();
        return nullptr;
    }
}

mspack_file* cabinet_extraction::open_input() {
    // The decoder's own file name is not used: the caller's path was read already.
    handles_.push_back(std::make_unique<handle>());
    return reinterpret_cast<mspack_file*>(handles_.back().get());
}

mspack_file* cabinet_extraction::open_output() {
    if (current_file_ == nullptr) return nullptr;
    if (current_file_->length > cabinet_max_file_size) throw std::length_error("cabinet file too large");
    auto entry = std::make_unique<cabinet_pending_entry>();
    const char* name = current_file_->filename != nullptr ? current_file_->filename : "";
    entry->name = ascii_to_wstring(name, std::strlen(name));
    entry->data.resize(current_file_->length);
    auto output = std::make_unique<handle>();
    output->output = true;
    output->entry = entry.get();
    pending_.push_back(std::move(entry));
    handles_.push_back(std::move(output));
    return reinterpret_cast<mspack_file*>(handles_.back().get());
}

// Handles stay valid until the extraction ends.
void cabinet_extraction::close(mspack_file*) {}

int cabinet_extraction::read(mspack_file* file, void* buffer, int bytes) {
    cabinet_extraction* extraction = current_cabinet_extraction();
    handle* input = as_handle(file);
    if (extraction == nullptr || input == nullptr || input->output || bytes < 0) return -1;
    const std::uint64_t size = extraction->bytes_.size();
    if (input->position >= size) return 0;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes), size - input->position));
    std::memcpy(buffer, extraction->bytes_.data() + input->position, count);
    input->position += count;
    return static_cast<int>(count);
}

int cabinet_extraction::write(mspack_file* file, void* buffer, int bytes) {
    handle* output = as_handle(file);
    if (output == nullptr || !output->output || bytes < 0) return -1;
    cabinet_pending_entry& entry = *output->entry;
    // More data than the announced size fails the extraction.
    if (entry.data.size() - entry.write_position < static_cast<std::size_t>(bytes)) return 0;
    if (bytes != 0) std::memcpy(entry.data.data() + entry.write_position, buffer, static_cast<std::size_t>(bytes));
    entry.write_position += static_cast<std::size_t>(bytes);
    return bytes;
}

int cabinet_extraction::seek(mspack_file* file, off_t offset, int mode) {
    cabinet_extraction* extraction = current_cabinet_extraction();
    handle* input = as_handle(file);
    if (extraction == nullptr || input == nullptr || input->output) return -1;
    const std::int64_t size = static_cast<std::int64_t>(extraction->bytes_.size());
    const std::int64_t base = mode == MSPACK_SYS_SEEK_START ? 0
                              : mode == MSPACK_SYS_SEEK_END ? size
                                                            : static_cast<std::int64_t>(input->position);
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0) return -1;
    // Past the end is allowed, as on a file; reads there find nothing.
    input->position = static_cast<std::uint64_t>(target);
    return 0;
}

off_t cabinet_extraction::tell(mspack_file* file) {
    handle* input = as_handle(file);
    if (input == nullptr) return -1;
    return input->output ? static_cast<off_t>(input->entry->write_position) : static_cast<off_t>(input->position);
}

// The decoder's diagnostics are not needed: its error codes say what failed.
void cabinet_extraction::message(mspack_file*, const char*, ...) {}

void* cabinet_extraction::alloc(mspack_system*, std::size_t bytes) { return ::operator new(bytes, std::nothrow); }

void cabinet_extraction::free_block(void* block) { ::operator delete(block); }

void cabinet_extraction::copy(void* source, void* destination, std::size_t bytes) {
    std::memmove(destination, source, bytes);
}

}  // namespace core_tech::v1

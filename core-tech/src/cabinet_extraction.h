#pragma once

#include <mspack.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core_tech::v1 {

// One file being extracted: a zero-filled buffer of the size the cabinet announced, filled from the front.
struct cabinet_pending_entry {
    std::wstring name;
    std::vector<std::uint8_t> data;
    std::size_t write_position = 0;
};

// The context of one extraction: the cabinet's bytes, the decoder's file handles and the entries made so far.
// The decoder's callbacks find it through the thread's extraction slot, as long as one is set.
class cabinet_extraction {
public:
    explicit cabinet_extraction(std::wstring_view path);
    cabinet_extraction(const cabinet_extraction&) = delete;
    cabinet_extraction& operator=(const cabinet_extraction&) = delete;
    ~cabinet_extraction();

    // Reads the whole cabinet file; false (last error set) when it cannot be opened or read.
    bool load();
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

    // The callback table handed to the decoder.
    mspack_system* system() noexcept { return &system_; }

    // The decoder's file that the next output open belongs to.
    void set_current_file(const mscabd_file* file) noexcept { current_file_ = file; }

    std::vector<std::unique_ptr<cabinet_pending_entry>>& pending_entries() noexcept { return pending_; }

    // FDI's error record: set when the decoder failed, with the FDIERROR number (0 = none given).
    bool erf_set = false;
    int erf_oper = 0;
    // What a callback ran into, used when the error record has nothing to say.
    std::error_code last_error;

    // Callbacks (static: the decoder passes no context of ours).
    static mspack_file* open(mspack_system* self, const char* filename, int mode);
    static void close(mspack_file* file);
    static int read(mspack_file* file, void* buffer, int bytes);
    static int write(mspack_file* file, void* buffer, int bytes);
    static int seek(mspack_file* file, off_t offset, int mode);
    static off_t tell(mspack_file* file);
    static void message(mspack_file* file, const char* format, ...);
    static void* alloc(mspack_system* self, std::size_t bytes);
    static void free_block(void* block);
    static void copy(void* source, void* destination, std::size_t bytes);

    // A file handle given to the decoder.
    struct handle;

private:
    mspack_file* open_input();
    mspack_file* open_output();

    std::wstring path_;
    std::vector<std::uint8_t> bytes_;
    mspack_system system_{};
    const mscabd_file* current_file_ = nullptr;
    std::vector<std::unique_ptr<cabinet_pending_entry>> pending_;
    std::vector<std::unique_ptr<handle>> handles_;
};

// The extraction running on this thread, or null.
cabinet_extraction* current_cabinet_extraction() noexcept;
void set_current_cabinet_extraction(cabinet_extraction* extraction) noexcept;

}  // namespace core_tech::v1

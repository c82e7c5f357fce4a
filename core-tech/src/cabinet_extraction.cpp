/*
 * Decodes a cabinet file by file into the caller's writer and stops at the first failure. For each
 * entry the writer gets begin_file, then the decoded bytes through a writer_sink, then end_file.
 * Exceptions thrown by the writer are turned into failure codes at each of these steps.
 */
#include "cabinet_extraction.h"

#include "core_tech/fail_fast.h"
#include "core_tech/path_helpers.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

// Hands the decoded bytes of one file to the caller's writer; more than the announced size fails the file. The
// writer is the caller's code: whatever it throws stays here, on this side of the C decoder.
class writer_sink final : public cabinet_sink {
public:
    writer_sink(cabinet_writer& writer, std::uint32_t announced) noexcept : writer_(writer), left_(announced) {}

    bool write(const std::uint8_t* data, std::size_t size) override {
        // With 10 bytes announced and 8 written, left_ is 2, so a 3-byte write is refused before
        // the writer sees it.
        if (size > left_) return false;
        try {
            if (!writer_.write(data, size)) return false;
        } catch (...) {
            return false;
        }
        left_ -= size;
        return true;
    }

private:
    cabinet_writer& writer_;
    std::uint64_t left_;
};

}  // namespace

cabinet_extraction* current_cabinet_extraction() noexcept {
    return static_cast<cabinet_extraction*>(get_thread_local_data()->context_slot);
}

void set_current_cabinet_extraction(cabinet_extraction* extraction) noexcept {
    get_thread_local_data()->context_slot = extraction;
}

int cabinet_extraction::run(const cabinet_api& api, const cabinet_source& source) {
    // A cabinet without files opens with 0 and an empty list, so the run succeeds without calling
    // the writer.
    if (const int opened = decoder_.open(api, source); opened != 0) return opened;
    const auto& files = decoder_.files();
    for (std::size_t index = 0; index < files.size(); ++index) {
        const cabinet_file& file = files[index];
        bool accepted = false;
        try {
            // The size test comes first, so a file over the limit is never announced to the
            // writer.
            accepted = file.size <= cabinet_max_file_size &&
                       writer_.begin_file(ascii_to_wstring(file.stored_name, std::strlen(file.stored_name)), file.size);
        } catch (...) {
            accepted = false;
        }
        if (!accepted) return static_cast<int>(cabinet_error::user_abort);
        writer_sink sink(writer_, file.size);
        // After a failed extract the writer gets no end_file for this file.
        if (const int result = decoder_.extract(index, sink); result != 0) return result;
        bool ended = false;
        try {
            ended = writer_.end_file();
        } catch (...) {
            ended = false;
        }
        if (!ended) return static_cast<int>(cabinet_error::target_file);
    }
    return 0;
}

}  // namespace core_tech::v1

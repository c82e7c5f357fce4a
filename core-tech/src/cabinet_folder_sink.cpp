/*
 * Writes files below a destination folder and gathers them in a batch until commit. Each file goes
 * through begin, write and finish in that order, and commit follows the last one. The folders on
 * the latest path stay open between files, so the next file opens only the folders that differ.
 */
#include "core_tech/cabinet_folder_sink.h"

#include "platform/filesystem/CheckedFolder.h"

#include <cerrno>

namespace core_tech::v1 {

cabinet_folder_sink::cabinet_folder_sink(int destination_fd, const platform::AtomicFileOptions& options)
    : destination_fd_(destination_fd), options_(options) {}

int cabinet_folder_sink::folder_of(const std::vector<std::string>& place, std::error_code& error) {
    if (place.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return -1;
    }
    const std::size_t depth = place.size() - 1;
    std::size_t kept = 0;
    while (kept < depth && kept < walked_names_.size() && walked_names_[kept] == place[kept]) ++kept;
    // Another folder than the last one's (a descriptor number may come back for another folder).
    if (kept != depth || walked_names_.size() != depth) batch_folder_.reset();
    // The three lists keep one entry per open folder and stay equally long. After a/b/x, the place
    // a/c/y has depth 2 and kept 1: the descriptor of a is reused, that of b is dropped and c is
    // opened under a.
    walked_names_.resize(kept);
    walked_.resize(kept);
    walked_made_.resize(kept);
    platform::CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = 0755;
    for (std::size_t i = kept; i < depth; ++i) {
        const int parent = i == 0 ? destination_fd_ : walked_[i - 1].Get();
        bool made = false;
        platform::UniqueFd folder = platform::OpenCheckedSubfolder(parent, place[i], options, made, error);
        if (!folder) return -1;
        walked_made_.push_back(made);
        walked_names_.push_back(place[i]);
        walked_.push_back(std::move(folder));
    }
    // The descriptor is only lent: the caller must not close it, and a later call for another
    // place may drop it.
    return depth == 0 ? destination_fd_ : walked_[depth - 1].Get();
}

bool cabinet_folder_sink::begin(const std::vector<std::string>& place, const platform::AtomicFileOptions& options,
                                std::error_code& error) {
    current_ = platform::AtomicFile();
    const int folder = folder_of(place, error);
    if (folder < 0) return false;
    // For a/b/x the size is 3 and index 1 is b, the file's own folder; a file directly in the
    // destination has no such entry.
    const bool made = place.size() > 1 && walked_made_[place.size() - 2];
    if (!batch_folder_) batch_folder_ = batch_.FolderOf(folder, made, error);
    if (!batch_folder_) return false;
    // Unnamed until committed: a killed extraction leaves no temporary files, and a file costs no temporary name.
    platform::AtomicFileOptions unnamed = options;
    unnamed.unnamedUntilCommit = true;
    current_ = batch_.Begin(*batch_folder_, folder, place.back(), unnamed, error);
    return current_.IsOpen();
}

bool cabinet_folder_sink::write(const std::uint8_t* data, std::size_t size) {
    std::error_code error;
    return current_.IsOpen() && current_.Write(data, size, error);
}

bool cabinet_folder_sink::finish(std::error_code& error) {
    return batch_.Add(std::move(current_), error);
}

bool cabinet_folder_sink::commit(std::error_code& error) {
    // A file begun but not finished is dropped first, so it takes no part in the commit.
    current_ = platform::AtomicFile();
    return batch_.Commit(error);
}

}  // namespace core_tech::v1

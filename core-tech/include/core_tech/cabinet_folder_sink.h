#pragma once

#include "core_tech/cabinet_decoder.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/AtomicFileBatch.h"

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Decoded cabinet files laid down below a folder the caller holds open: subfolders are made and entered one checked
// step at a time (never by path, never through a link), every file goes through the atomic writer, and the files
// become durable together (AtomicFileBatch). A kill at any moment leaves each file whole or absent.
namespace core_tech::v1 {

class cabinet_folder_sink final : public cabinet_sink {
public:
    cabinet_folder_sink(int destination_fd, const platform::AtomicFileOptions& options);
    cabinet_folder_sink(const cabinet_folder_sink&) = delete;
    cabinet_folder_sink& operator=(const cabinet_folder_sink&) = delete;

    // Starts the file at `place` (single components below the destination, the last one the file's name) with
    // the given options. False with `error` when its folder or the file cannot be made; nothing is open then.
    bool begin(const std::vector<std::string>& place, const platform::AtomicFileOptions& options,
               std::error_code& error);
    bool begin(const std::vector<std::string>& place, std::error_code& error) { return begin(place, options_, error); }
    // The open file's next bytes.
    bool write(const std::uint8_t* data, std::size_t size) override;
    // Hands the complete open file to the batch (which commits by itself when it is full).
    bool finish(std::error_code& error);
    // Commits every file handed over; the ones before a failure stay.
    bool commit(std::error_code& error);

    // The folder that holds `place`, reached by the same checked walk; invalid (and `error`) when it cannot be.
    // Valid until the next call of begin or folder_of.
    int folder_of(const std::vector<std::string>& place, std::error_code& error);

    std::uint64_t committed_files() const noexcept { return batch_.CommittedFiles(); }
    // The files a commit left out because the entry at their name was refused (the options'
    // refuseReadOnlyTarget), since the last call; `added` counts the files handed over by finish, from 0.
    std::vector<platform::AtomicFileBatch::Refusal> take_refused() { return batch_.TakeRefused(); }

private:
    int destination_fd_;
    platform::AtomicFileOptions options_;
    platform::AtomicFileBatch batch_;
    platform::AtomicFile current_;
    // The folders of the last place walked, one per component below the destination: consecutive files of one
    // folder (the usual order in a cabinet) are not walked again, and no more folders are held open than one
    // place is deep.
    std::vector<std::string> walked_names_;
    std::vector<platform::UniqueFd> walked_;
    // Which of them the walk made: a new folder has no leftovers for the batch to sweep.
    std::vector<bool> walked_made_;
    // The batch's record of the folder the last file went to, until the walk opens another folder.
    std::optional<std::size_t> batch_folder_;
};

}  // namespace core_tech::v1

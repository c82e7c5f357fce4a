// extract_cabinet: expands one cabinet into a folder with one of our extractors, as a whole process, so that it can
// be timed against other programs that expand the same cabinet.
//
//   extract_cabinet setup <cabinet> <folder> [<program list>]   the setup program's extractor: every entry through
//                                                               the atomic writer, nothing flushed to the disk; the
//                                                               entry named <program list> marks the programs
//   extract_cabinet command <cabinet> <folder>                  EXTRACT_CAB_LOCAL's one try: the signature check,
//                                                               then every entry made durable
//   extract_cabinet check <cabinet>                             that try's signature check alone, on the cabinet
//                                                               read once into memory as the try reads it
//
// The folder is made when missing. Signers are trusted as the machine root's trusted roots say. Exit status 0 when
// every entry was written (or the signature was accepted), 1 when the extraction or the check failed, 2 on bad
// arguments.

#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "XmlUpdater/Commands/ExtractCabLocalCommand.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: extract_cabinet setup <cabinet> <folder> [<program list>]\n"
                         "       extract_cabinet command <cabinet> <folder>\n"
                         "       extract_cabinet check <cabinet>\n");
    return 2;
}

bool ExtractWithSetupExtractor(const std::filesystem::path& cabinet, const std::filesystem::path& folder,
                               const char* programList) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    int error = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, error);
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
    CCvCabExtractor extractor;
    if (programList != nullptr) extractor.SetProgramListName(programList);
    return cabinetFd && folderFd && extractor.Create() &&
           extractor.Copy(cabinetFd.Get(), folderFd.Get(), cabinet.wstring());
}

// The check EXTRACT_CAB_LOCAL's try makes before it expands anything: the whole cabinet read through one descriptor,
// its signature judged on those bytes.
bool CheckSignature(const std::filesystem::path& cabinet) {
    int error = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, error);
    std::uint64_t size = 0;
    if (!cabinetFd || !platform::GetFileSize(cabinetFd.Get(), size, error) || size == 0) return false;
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    return platform::ReadFileFromStart(cabinetFd.Get(), reinterpret_cast<char*>(bytes.get()), size, error) &&
           XMLUpdater::v3::IsFileTrusted(std::span<const std::uint8_t>(bytes.get(), size), cabinetFd.Get(),
                                         cabinet.wstring());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "check") {
        if (CheckSignature(argv[2])) return 0;
        std::fprintf(stderr, "extract_cabinet: the signature of %s was not accepted\n", argv[2]);
        return 1;
    }
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    bool extracted = false;
    if (mode == "setup" && argc <= 5) {
        extracted = ExtractWithSetupExtractor(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    } else if (mode == "command" && argc == 4) {
        extracted = XMLUpdater::v3::CExtractCabLocalCommand::ExecuteExtractCabLocalCommand(
            platform::Utf8ToWide(argv[2]), platform::Utf8ToWide(argv[3]));
    } else {
        return Usage();
    }
    if (!extracted) {
        std::fprintf(stderr, "extract_cabinet: %s could not be expanded into %s\n", argv[2], argv[3]);
        return 1;
    }
    return 0;
}

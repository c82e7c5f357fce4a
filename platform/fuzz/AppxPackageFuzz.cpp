// Any bytes as an app package for our own zip reader: the end records, the central directory and the local
// records, the signed ranges and the signature entry. Beyond "no crash": every record lies inside the file, the
// records are back to back up to the central directory, an entry read whole has its directory size, the directory
// rebuilt without the signature is a prefix of the real one followed by end records, and the whole input goes
// through the trust provider as a file. The same bytes, as a file in memory, go through the libzip reader the
// store deploys from: an entry it lists has a plain name and reads whole at its size or not at all.
#include "SignedFileChecks.h"
#include "platform/appx/AppxPackageDigest.h"
#include "platform/appx/AppxPackageFile.h"
#include "platform/appx/AppxZipLayout.h"
#include "platform/core/UniqueFd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

namespace appx = platform::appx;

void CheckLayout(std::span<const std::uint8_t> file, const appx::ZipLayout& layout, const appx::ReadAt& read) {
    std::uint64_t expected = 0;
    for (const appx::ZipRecord& record : layout.records) {
        if (record.localHeaderOffset != expected || record.dataOffset > record.recordEnd ||
            record.recordEnd > layout.centralDirectoryOffset) {
            std::abort();
        }
        expected = record.recordEnd;
        (void)appx::DecodeEntryName(record.name);
        const auto content = appx::ReadZipEntry(layout, record, read, 1u << 20);
        if (content && content->size() != record.uncompressedSize) std::abort();
    }
    if (expected != layout.centralDirectoryOffset ||
        layout.centralDirectoryOffset + layout.centralDirectorySize > file.size()) {
        std::abort();
    }
    if (layout.records.empty()) return;
    const auto rebuilt = appx::CentralDirectoryWithout(layout, layout.records.back(), read);
    if (!rebuilt) std::abort();
    const std::size_t kept = static_cast<std::size_t>(layout.centralDirectorySize - layout.records.back().centralSize);
    const auto directory = file.subspan(static_cast<std::size_t>(layout.centralDirectoryOffset), kept);
    if (rebuilt->size() < kept || !std::equal(directory.begin(), directory.end(), rebuilt->begin())) std::abort();
}

void ReadWithLibzip(std::span<const std::uint8_t> file) {
    const platform::UniqueFd memory(::memfd_create("package", MFD_CLOEXEC));
    if (!memory || ::write(memory.Get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) return;
    std::string why;
    const auto package = appx::AppxPackageFile::Open(memory.Get(), why);
    if (!package) return;
    for (std::size_t i = 0; i < package->EntryCount(); ++i) {
        if (!appx::DecodeEntryName(package->Name(i))) {
            // Names are kept decoded: decoding once more must still give a plain path unless a '%' remains.
            if (package->Name(i).find('%') == std::string::npos) std::abort();
        }
        const auto content = package->ReadWhole(i, 1u << 20);
        if (content && content->size() != package->Size(i)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const appx::ReadAt read = [file](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > file.size() || out.size() > file.size() - offset) return false;
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    };
    const auto layout = appx::ReadZipLayout(size, read);
    if (layout) {
        CheckLayout(file, *layout, read);
        if (const auto blob = appx::PackageSignatureBlob(*layout, read)) platform::fuzzing::ReadSignatures(*blob);
        (void)appx::PackageDigestBlob(*layout, read,
                                      [file](std::uint64_t to, std::string_view digest) -> std::optional<std::vector<std::uint8_t>> {
                                          if (to > file.size()) return std::nullopt;
                                          return appx::DigestBytes(file.first(static_cast<std::size_t>(to)), digest);
                                      },
                                      "SHA256");
    }
    platform::fuzzing::VerifyAsFile(file);
    ReadWithLibzip(file);
    return 0;
}

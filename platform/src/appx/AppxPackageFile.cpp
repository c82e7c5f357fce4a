#include "platform/appx/AppxPackageFile.h"

#include "ZipLibrary.h"
#include "platform/text/AsciiText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace platform::appx {
namespace {

struct ZipFileClose {
    void operator()(zip_file_t* file) const { LoadedZip()->fclose(file); }
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> DecodeEntryName(std::string_view raw) {
    std::string name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            name.push_back(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int high = HexValue(raw[i + 1]);
        const int low = HexValue(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (name.empty() || name.front() == '/') return std::nullopt;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return std::nullopt;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = std::string_view(name).substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return name;
}

AppxPackageFile::~AppxPackageFile() {
    if (archive_ != nullptr) LoadedZip()->discard(archive_);
}

std::unique_ptr<AppxPackageFile> AppxPackageFile::Open(int descriptor, std::string& why) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        why = "cannot duplicate the package descriptor";
        return nullptr;
    }
    // libzip reads through its own stream on the copy; the offset it moves is not the caller's concern, as every
    // other read of the file is positional.
    if (::lseek(copy, 0, SEEK_SET) != 0) {
        ::close(copy);
        why = "cannot rewind the package descriptor";
        return nullptr;
    }
    const ZipLibrary* const library = LoadedZip();
    if (library == nullptr) {
        ::close(copy);
        why = "libzip cannot be loaded";
        return nullptr;
    }
    int error = 0;
    zip* archive = library->fdopen(copy, ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        ::close(copy);
        why = "not a consistent zip file (libzip error " + std::to_string(error) + ")";
        return nullptr;
    }
    std::unique_ptr<AppxPackageFile> file(new AppxPackageFile(archive));
    const zip_int64_t count = library->getNumEntries(archive, 0);
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        library->statInit(&stat);
        if (library->statIndex(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            why = "entry " + std::to_string(i) + " cannot be read";
            return nullptr;
        }
        const auto name = DecodeEntryName(stat.name);
        if (!name) {
            why = std::string("entry name \"") + stat.name + "\" is not a plain relative path";
            return nullptr;
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (library->fileGetExternalAttributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes) != 0) {
            why = "entry " + *name + " has unreadable attributes";
            return nullptr;
        }
        const mode_t mode = static_cast<mode_t>(attributes >> 16);
        if (system == ZIP_OPSYS_UNIX && mode != 0 && !S_ISREG(mode)) {
            why = "entry " + *name + " is not a regular file";
            return nullptr;
        }
        if (!seen.insert(FoldedAscii(*name)).second) {
            why = "entry " + *name + " is named twice";
            return nullptr;
        }
        file->entries_.push_back({*name, stat.size});
    }
    return file;
}

std::optional<std::size_t> AppxPackageFile::Find(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) return i;
    }
    return std::nullopt;
}

bool AppxPackageFile::Stream(std::size_t index, std::size_t pieceSize,
                             const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    std::unique_ptr<zip_file_t, ZipFileClose> entry(LoadedZip()->fopenIndex(archive_, index, 0));
    if (!entry) return false;
    std::vector<std::uint8_t> piece(pieceSize);
    std::uint64_t total = 0;
    while (true) {
        std::size_t filled = 0;
        while (filled < piece.size()) {
            const zip_int64_t got = LoadedZip()->fread(entry.get(), piece.data() + filled, piece.size() - filled);
            if (got < 0) return false;  // a read failure or a CRC that does not match
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        total += filled;
        if (total > entries_[index].size) return false;
        if (filled > 0 && !sink(std::span<const std::uint8_t>(piece.data(), filled))) return false;
        if (filled < piece.size()) break;
    }
    return total == entries_[index].size;
}

std::optional<std::vector<std::uint8_t>> AppxPackageFile::ReadWhole(std::size_t index, std::size_t maxSize) {
    if (entries_[index].size > maxSize) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(entries_[index].size));
    const bool read = Stream(index, 64 * 1024, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    if (!read) return std::nullopt;
    return out;
}

}  // namespace platform::appx

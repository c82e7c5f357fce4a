#include "QDXInstaller/src/Setup/CCvCabExtractor.h"

#include "Integration/core_log.h"
#include "core_tech/cabinet.h"
#include "platform/ArchiveEntryName.h"
#include "platform/AtomicFileBatch.h"
#include "platform/CheckedFolder.h"
#include "platform/EntryTimeAndMode.h"
#include "platform/FileMapping.h"
#include "platform/TextEncoding.h"

#include <mspack.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace {

// The names the decoder is given: it opens exactly these, never a path.
constexpr const char* kCabinetName = ":cabinet";
constexpr const char* kEntryName = ":entry";
constexpr int kDecoderInputBuffer = 64 * 1024;
// The largest program list read into memory.
constexpr std::size_t kMaximumProgramList = 64 * 1024;

// The characters 0x80..0x9F of code page 1252; the rest of the upper half is Latin-1. 0 marks an unassigned one.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// A handle the decoder holds: a cursor over the mapped cabinet, the entry being written, or a buffer in memory.
struct Handle {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    platform::AtomicFile* output = nullptr;
    std::vector<std::uint8_t>* memory = nullptr;
};

struct RunSystem {
    mspack_system table{};  // first member: the decoder hands this address back
    std::span<const std::uint8_t> cabinet;
    platform::AtomicFile* pendingOutput = nullptr;
    std::vector<std::uint8_t>* pendingMemory = nullptr;
    std::vector<std::unique_ptr<Handle>> handles;
};

RunSystem* RunOf(mspack_system* self) { return reinterpret_cast<RunSystem*>(self); }
Handle* HandleOf(mspack_file* file) { return reinterpret_cast<Handle*>(file); }

mspack_file* Open(mspack_system* self, const char* name, int mode) {
    RunSystem* run = RunOf(self);
    auto handle = std::make_unique<Handle>();
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, kCabinetName) == 0) {
        handle->data = run->cabinet.data();
        handle->size = run->cabinet.size();
    } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, kEntryName) == 0 &&
               (run->pendingOutput != nullptr || run->pendingMemory != nullptr)) {
        handle->output = run->pendingOutput;
        handle->memory = run->pendingMemory;
    } else {
        return nullptr;
    }
    run->handles.push_back(std::move(handle));
    return reinterpret_cast<mspack_file*>(run->handles.back().get());
}

void Close(mspack_file* file) {
    if (file == nullptr) return;
    HandleOf(file)->output = nullptr;
    HandleOf(file)->memory = nullptr;
}

int Read(mspack_file* file, void* buffer, int bytes) {
    Handle* handle = HandleOf(file);
    if (handle->data == nullptr || bytes < 0) return -1;
    const std::size_t count = std::min(static_cast<std::size_t>(bytes), handle->size - handle->position);
    std::memcpy(buffer, handle->data + handle->position, count);
    handle->position += count;
    return static_cast<int>(count);
}

int Write(mspack_file* file, void* buffer, int bytes) {
    Handle* handle = HandleOf(file);
    if (bytes < 0) return -1;
    if (handle->memory != nullptr) {
        if (handle->memory->size() + static_cast<std::size_t>(bytes) > kMaximumProgramList) return -1;
        const auto* first = static_cast<const std::uint8_t*>(buffer);
        handle->memory->insert(handle->memory->end(), first, first + bytes);
        return bytes;
    }
    std::error_code error;
    if (handle->output == nullptr || !handle->output->Write(buffer, static_cast<std::size_t>(bytes), error)) return -1;
    return bytes;
}

int Seek(mspack_file* file, off_t offset, int mode) {
    Handle* handle = HandleOf(file);
    if (handle->data == nullptr) return -1;
    off_t base = 0;
    switch (mode) {
    case MSPACK_SYS_SEEK_START: base = 0; break;
    case MSPACK_SYS_SEEK_CUR: base = static_cast<off_t>(handle->position); break;
    case MSPACK_SYS_SEEK_END: base = static_cast<off_t>(handle->size); break;
    default: return -1;
    }
    const off_t target = base + offset;
    if (target < 0 || static_cast<std::size_t>(target) > handle->size) return -1;
    handle->position = static_cast<std::size_t>(target);
    return 0;
}

off_t Tell(mspack_file* file) { return static_cast<off_t>(HandleOf(file)->position); }
void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, std::size_t bytes) { return std::malloc(bytes); }
void Free(void* block) { std::free(block); }
void CopyBlock(void* source, void* destination, std::size_t bytes) { std::memmove(destination, source, bytes); }

int FdiErrorOf(int mspackError) {
    switch (mspackError) {
    case MSPACK_ERR_OK: return CCvCabExtractor::kErrorNone;
    case MSPACK_ERR_OPEN: return CCvCabExtractor::kErrorCabinetNotFound;
    case MSPACK_ERR_SIGNATURE: return CCvCabExtractor::kErrorNotACabinet;
    case MSPACK_ERR_NOMEMORY: return CCvCabExtractor::kErrorAllocFail;
    case MSPACK_ERR_WRITE: return CCvCabExtractor::kErrorTargetFile;
    case MSPACK_ERR_DATAFORMAT: return CCvCabExtractor::kErrorBadCompressionType;
    case MSPACK_ERR_DECRUNCH: return CCvCabExtractor::kErrorMdiFail;
    default: return CCvCabExtractor::kErrorCorruptCabinet;
    }
}

struct DecompressorDeleter {
    void (*destroy)(mscab_decompressor*) = nullptr;
    void operator()(mscab_decompressor* decompressor) const noexcept {
        if (decompressor != nullptr && destroy != nullptr) destroy(decompressor);
    }
};
using Decompressor = std::unique_ptr<mscab_decompressor, DecompressorDeleter>;

struct CabinetCloser {
    mscab_decompressor* decompressor = nullptr;
    void operator()(mscabd_cabinet* cabinet) const noexcept { decompressor->close(decompressor, cabinet); }
};
using OpenCabinet = std::unique_ptr<mscabd_cabinet, CabinetCloser>;

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { length = 2; value = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { length = 3; value = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { length = 4; value = c & 0x07; }
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::set<std::string> ParseProgramList(const std::vector<std::uint8_t>& bytes) {
    std::set<std::string> names;
    std::string line;
    auto finish = [&] {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::replace(line.begin(), line.end(), '/', '\\');
        if (!line.empty()) names.insert(line);
        line.clear();
    };
    for (const std::uint8_t byte : bytes) {
        if (byte == '\n') finish();
        else line.push_back(static_cast<char>(byte));
    }
    finish();
    return names;
}

std::string WithBackslashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

mode_t ModeOf(const mscabd_file* file, bool isProgram) {
    mode_t mode = isProgram ? 0755 : 0644;
    if ((file->attribs & CCvCabExtractor::kAttributeReadOnly) != 0) mode &= ~static_cast<mode_t>(0222);
    return mode;
}

// The decoder hands the date and time already split; they go back into the MS-DOS form they were stored in.
void ApplyTimeAndMode(int folderFd, const std::string& name, const mscabd_file* file, mode_t mode) {
    const auto dosDate = static_cast<std::uint16_t>(((file->date_y - 1980) << 9) | (file->date_m << 5) | file->date_d);
    const auto dosTime = static_cast<std::uint16_t>((file->time_h << 11) | (file->time_m << 5) | (file->time_s / 2));
    std::time_t lastWrite = 0;
    int error = 0;
    const bool isUtc = (file->attribs & CCvCabExtractor::kAttributeUtcTime) != 0;
    if (!platform::DosDateTimeToUnix(dosDate, dosTime, isUtc, lastWrite)) lastWrite = 0;
    // Like the times and attributes of the original, a failure here is not reported.
    platform::SetFileTimeAndModeAt(folderFd, name, lastWrite, mode, error);
}

platform::UniqueFd OpenEntryFolder(int destinationFd, const std::vector<std::string>& components,
                                   std::error_code& error) {
    platform::CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = 0755;
    platform::UniqueFd folder;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder = platform::OpenCheckedSubfolder(i == 0 ? destinationFd : folder.Get(), components[i], options, error);
        if (!folder) return folder;
    }
    return folder;
}

}  // namespace

CCvCabExtractor::CCvCabExtractor(std::uint32_t codePage) : codePage_(codePage) {}

bool CCvCabExtractor::Create() {
    const core_tech::v1::cabinet_api& api = core_tech::v1::get_cabinet_api();
    created_ = api.create != nullptr && api.destroy != nullptr;
    return created_;
}

std::wstring CCvCabExtractor::ErrorText(int code) {
    static const wchar_t* const kTexts[] = {L"No error",
                                            L"Cabinet not found",
                                            L"Not a cabinet",
                                            L"Unknown cabinet version",
                                            L"Corrupt cabinet",
                                            L"Memory allocation failed",
                                            L"Unknown compression type",
                                            L"Failure decompressing data",
                                            L"Failure writing to target file",
                                            L"Cabinets in set have different RESERVE sizes",
                                            L"Cabinet returned on fdintNEXT_CABINET is incorrect",
                                            L"Application aborted"};
    if (code < 0 || code >= static_cast<int>(std::size(kTexts))) return L"Unknown error";
    return kTexts[code];
}

bool CCvCabExtractor::ConvertEntryName(const char* stored, int attributes, std::uint32_t codePage,
                                       std::string& name) {
    name.clear();
    if (stored == nullptr) return false;
    const std::string_view bytes(stored);
    if ((attributes & kAttributeUtf8Name) != 0) {
        if (!IsValidUtf8(bytes)) return false;
        name.assign(bytes);
        return true;
    }
    std::u16string wide;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        char16_t unit = c;
        if (codePage == 1252 && c >= 0x80 && c <= 0x9F) {
            unit = kCp1252High[c - 0x80];
            if (unit == 0) return false;
        }
        wide.push_back(unit);
    }
    name = platform::WideToUtf8(platform::Utf16ToWide(wide));
    return true;
}

bool CCvCabExtractor::IsCabinet(int cabinetFd) {
    std::error_code error;
    const platform::FileMapping mapping = platform::FileMapping::MapWholeFile(cabinetFd, error);
    return mapping.IsMapped() && IsCabinet(std::span<const std::uint8_t>(mapping.Data(), mapping.Size()));
}

bool CCvCabExtractor::IsCabinet(std::span<const std::uint8_t> cabinet) {
    const core_tech::v1::cabinet_api& api = core_tech::v1::get_cabinet_api();
    if (!created_ || cabinet.empty() || api.create == nullptr) return false;
    RunSystem run;
    run.table = mspack_system{&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &CopyBlock, nullptr};
    run.cabinet = cabinet;
    Decompressor decompressor(api.create(&run.table), DecompressorDeleter{api.destroy});
    if (!decompressor) return false;
    OpenCabinet opened(decompressor->open(decompressor.get(), kCabinetName), CabinetCloser{decompressor.get()});
    return static_cast<bool>(opened);
}

bool CCvCabExtractor::Copy(int cabinetFd, int destinationFd, const std::wstring& cabinetPath) {
    error_ = kErrorNone;
    if (!created_ || destinationFd < 0 || core_tech::v1::get_cabinet_api().create == nullptr) {
        error_ = kErrorCabinetNotFound;
        return false;
    }
    std::error_code error;
    const platform::FileMapping mapping = platform::FileMapping::MapWholeFile(cabinetFd, error);
    if (!mapping.IsMapped()) {
        error_ = kErrorCabinetNotFound;
        CORE_LOG(4, L"Failed to read cabinet %ls", cabinetPath.c_str());
        return false;
    }
    return Copy(std::span<const std::uint8_t>(mapping.Data(), mapping.Size()), destinationFd, cabinetPath);
}

bool CCvCabExtractor::Copy(std::span<const std::uint8_t> cabinet, int destinationFd, const std::wstring& cabinetPath) {
    error_ = kErrorNone;
    const core_tech::v1::cabinet_api& api = core_tech::v1::get_cabinet_api();
    if (!created_ || destinationFd < 0 || api.create == nullptr || cabinet.empty()) {
        error_ = kErrorCabinetNotFound;
        return false;
    }
    std::error_code error;
    RunSystem run;
    run.table = mspack_system{&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &CopyBlock, nullptr};
    run.cabinet = cabinet;
    Decompressor decompressor(api.create(&run.table), DecompressorDeleter{api.destroy});
    if (!decompressor) {
        error_ = kErrorAllocFail;
        return false;
    }
    decompressor->set_param(decompressor.get(), MSCABD_PARAM_DECOMPBUF, kDecoderInputBuffer);
    OpenCabinet opened(decompressor->open(decompressor.get(), kCabinetName), CabinetCloser{decompressor.get()});
    if (!opened) {
        error_ = FdiErrorOf(decompressor->last_error(decompressor.get()));
        return false;
    }
    // Spanning is not supported: only a cabinet continued neither from nor into another.
    if (opened->set_index != 0 || (opened->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) != 0) {
        error_ = kErrorUserAbort;
        return false;
    }

    struct Place {
        mscabd_file* file;
        std::vector<std::string> components;
        std::string storedName;  // the converted name with '\' between parts, as the program list names it
    };
    std::vector<Place> places;
    mscabd_file* programList = nullptr;
    for (mscabd_file* file = opened->files; file != nullptr; file = file->next) {
        std::string name;
        Place place{file, {}, {}};
        if (!ConvertEntryName(file->filename, file->attribs, codePage_, name) ||
            !platform::SplitArchiveEntryName(name, place.components)) {
            error_ = kErrorUserAbort;
            CORE_LOG(4, L"Refusing cabinet entry %ls of %ls: it would land outside the destination",
                     platform::Utf8ToWide(file->filename).c_str(), cabinetPath.c_str());
            return false;
        }
        place.storedName = WithBackslashes(name);
        if (!programListName_.empty() && place.storedName == programListName_) programList = file;
        places.push_back(std::move(place));
    }

    // Entries are expanded in cabinet order: the decoder then unpacks each compressed folder once. Modes and
    // times follow once the program list, wherever it lies, has been read.
    std::vector<std::uint8_t> listBytes;
    platform::AtomicFileBatch batch;
    for (const Place& place : places) {
        if (place.file == programList) {
            run.pendingMemory = &listBytes;
            const int result = decompressor->extract(decompressor.get(), place.file, kEntryName);
            run.pendingMemory = nullptr;
            if (result != MSPACK_ERR_OK) {
                error_ = FdiErrorOf(result);
                return false;
            }
            continue;
        }
        const std::vector<std::string>& components = place.components;
        const platform::UniqueFd subfolder = OpenEntryFolder(destinationFd, components, error);
        const int folder = components.size() == 1 ? destinationFd : subfolder.Get();
        platform::AtomicFile output;
        if (folder >= 0) {
            platform::AtomicFileOptions options;
            options.mode = 0600;  // the final mode is set once the program list is known
            // The folder is this run's own and deleted after it: flushing every file to the disk buys nothing.
            options.flushToDisk = false;
            output = batch.Begin(folder, components.back(), options, error);
        }
        if (!output.IsOpen()) {
            error_ = kErrorTargetFile;
            CORE_LOG(4, L"Failed to create %ls from %ls. Error: %d", platform::Utf8ToWide(place.storedName).c_str(),
                     cabinetPath.c_str(), error.value());
            return false;
        }
        run.pendingOutput = &output;
        const int result = decompressor->extract(decompressor.get(), place.file, kEntryName);
        run.pendingOutput = nullptr;
        if (result != MSPACK_ERR_OK || !batch.Add(std::move(output), error)) {
            error_ = result != MSPACK_ERR_OK ? FdiErrorOf(result) : kErrorTargetFile;
            return false;
        }
    }
    if (!batch.Commit(error)) {
        error_ = kErrorTargetFile;
        return false;
    }
    const std::set<std::string> programs = ParseProgramList(listBytes);
    for (const Place& place : places) {
        if (place.file == programList) continue;
        const platform::UniqueFd subfolder = OpenEntryFolder(destinationFd, place.components, error);
        const int folder = place.components.size() == 1 ? destinationFd : subfolder.Get();
        if (folder >= 0) {
            ApplyTimeAndMode(folder, place.components.back(), place.file,
                             ModeOf(place.file, programs.count(place.storedName) != 0));
        }
    }
    return true;
}

#include "XmlUpdater/Commands/CabParserContext.h"

#include "XmlUpdater/Commands/CabEntryName.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "core_tech/cabinet.h"
#include "platform/AtomicFileBatch.h"
#include "platform/CheckedFolder.h"
#include "platform/FileMapping.h"
#include "platform/TextEncoding.h"

#include <mspack.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace XMLUpdater::v3::NCab {
namespace {

constexpr const wchar_t* kSource = L"CabParserContext";
constexpr const wchar_t* kParse = L"XMLUpdater::v3::NCab::CCabParserContext::Parse";

// The names the decoder is given: it opens exactly these, never a path.
constexpr const char* kCabinetName = ":cabinet";
constexpr const char* kEntryName = ":entry";

// The decoder's input buffer: large reads from the mapping mean few calls per block.
constexpr int kDecoderInputBuffer = 64 * 1024;

// A handle the decoder holds: a cursor over the mapped cabinet, or the entry being written.
struct Handle {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    platform::AtomicFile* output = nullptr;
    bool writeFailed = false;
};

// The decoder's system table with the state of one run behind it; the callbacks find it through `self`.
struct RunSystem {
    mspack_system table{};  // first member: the decoder hands this address back
    const platform::FileMapping* cabinet = nullptr;
    platform::AtomicFile* pendingOutput = nullptr;
    std::vector<std::unique_ptr<Handle>> handles;
};

RunSystem* RunOf(mspack_system* self) { return reinterpret_cast<RunSystem*>(self); }

mspack_file* Open(mspack_system* self, const char* name, int mode) {
    RunSystem* run = RunOf(self);
    auto handle = std::make_unique<Handle>();
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, kCabinetName) == 0) {
        handle->data = run->cabinet->Data();
        handle->size = run->cabinet->Size();
    } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, kEntryName) == 0 && run->pendingOutput != nullptr) {
        handle->output = run->pendingOutput;
    } else {
        return nullptr;
    }
    run->handles.push_back(std::move(handle));
    return reinterpret_cast<mspack_file*>(run->handles.back().get());
}

Handle* HandleOf(mspack_file* file) { return reinterpret_cast<Handle*>(file); }

// Handles live as long as the run; closing one only makes it unusable.
void Close(mspack_file* file) {
    if (file != nullptr) HandleOf(file)->output = nullptr;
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
    if (handle->output == nullptr || bytes < 0) return -1;
    std::error_code error;
    if (!handle->output->Write(buffer, static_cast<std::size_t>(bytes), error)) {
        handle->writeFailed = true;
        return -1;
    }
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
void Copy(void* source, void* destination, std::size_t bytes) { std::memmove(destination, source, bytes); }

int FdiErrorOf(int mspackError) {
    switch (mspackError) {
    case MSPACK_ERR_OK: return kFdiErrorNone;
    case MSPACK_ERR_OPEN: return kFdiErrorCabinetNotFound;
    case MSPACK_ERR_SIGNATURE: return kFdiErrorNotACabinet;
    case MSPACK_ERR_NOMEMORY: return kFdiErrorAllocFail;
    case MSPACK_ERR_WRITE: return kFdiErrorTargetFile;
    case MSPACK_ERR_DATAFORMAT: return kFdiErrorBadCompressionType;
    default: return kFdiErrorCorruptCabinet;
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

std::wstring Wide(const char* text) { return platform::Utf8ToWide(text); }

// The subfolder an entry goes into, walked and made below the destination one checked step at a time. Not valid
// (and no error) for an entry of the destination itself.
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

bool CCabParserContext::Parse(const platform::FileMapping& cabinet, int destinationFd,
                              const std::wstring& cabinetPath) {
    error_ = kFdiErrorNone;
    const core_tech::v1::cabinet_api& api = core_tech::v1::get_cabinet_api();
    if (!cabinet.IsMapped() || destinationFd < 0 || api.create == nullptr || api.destroy == nullptr) {
        error_ = kFdiErrorInvalidParameter;
        XMLUPDATER_LOG(1, kSource, kParse, L"Parsing CAB file: invalid parameter");
        return false;
    }
    RunSystem run;
    run.table = mspack_system{&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &Copy, nullptr};
    run.cabinet = &cabinet;
    Decompressor decompressor(api.create(&run.table), DecompressorDeleter{api.destroy});
    if (!decompressor) {
        error_ = kFdiErrorAllocFail;
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICreate failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    }
    decompressor->set_param(decompressor.get(), MSCABD_PARAM_DECOMPBUF, kDecoderInputBuffer);

    OpenCabinet opened(decompressor->open(decompressor.get(), kCabinetName), CabinetCloser{decompressor.get()});
    if (!opened) {
        error_ = FdiErrorOf(decompressor->last_error(decompressor.get()));
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    }
    // Only a cabinet that stands alone: the first of a set and continued neither from nor into another.
    if (opened->set_index != 0 || (opened->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) != 0) {
        error_ = kFdiErrorUserAbort;
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    }
    // Every name is checked before anything is written, so a refused one leaves the destination untouched.
    std::vector<std::vector<std::string>> places;
    for (const mscabd_file* file = opened->files; file != nullptr; file = file->next) {
        std::vector<std::string> components;
        if (!SplitEntryName(file->filename, components)) {
            error_ = kFdiErrorUserAbort;
            XMLUPDATER_LOG(1, kSource, kParse, L"Refusing cabinet entry %s: it would land outside the destination",
                           Wide(file->filename).c_str());
            XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
            return false;
        }
        places.push_back(std::move(components));
    }

    // Files become durable together; the ones written before a failure stay.
    platform::AtomicFileBatch batch;
    std::size_t index = 0;
    for (mscabd_file* file = opened->files; file != nullptr; file = file->next, ++index) {
        const std::vector<std::string>& place = places[index];
        std::error_code error;
        const platform::UniqueFd subfolder = OpenEntryFolder(destinationFd, place, error);
        const int folder = place.size() == 1 ? destinationFd : subfolder.Get();
        platform::AtomicFile output;
        if (folder >= 0) {
            platform::AtomicFileOptions options;
            options.mode = (file->attribs & MSCAB_ATTRIB_EXEC) != 0 ? 0755 : 0644;
            options.refuseReadOnlyTarget = true;
            output = batch.Begin(folder, place.back(), options, error);
        }
        if (!output.IsOpen()) {
            XMLUPDATER_LOG(1, kSource, kParse, L"CreateFile failed: %s, error: %d", Wide(file->filename).c_str(),
                           static_cast<int>(Win32ErrorFromErrno(error.value())));
            continue;
        }
        run.pendingOutput = &output;
        const int result = decompressor->extract(decompressor.get(), file, kEntryName);
        run.pendingOutput = nullptr;
        if (result != MSPACK_ERR_OK || !batch.Add(std::move(output), error)) {
            error_ = result != MSPACK_ERR_OK ? FdiErrorOf(result) : kFdiErrorTargetFile;
            if (result != MSPACK_ERR_OK) batch.Commit(error);
            XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
            return false;
        }
    }
    std::error_code error;
    if (!batch.Commit(error)) {
        error_ = kFdiErrorTargetFile;
        XMLUPDATER_LOG(1, kSource, kParse, L"FDICopy failed: %s, error: %d", cabinetPath.c_str(), error_);
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3::NCab

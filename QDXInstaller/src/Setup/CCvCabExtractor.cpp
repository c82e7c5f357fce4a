/*
 * Unpacks a single cabinet into a folder given as a descriptor. Both Copy overloads reset the
 * error, check their input and wrap it as a source for Expand, which does the work; Create has to
 * succeed first, or IsCabinet and Copy refuse. Expand checks all entry names before it writes,
 * then extracts in cabinet order through a decoding thread into a folder sink and commits it. An
 * optional program list inside the cabinet tells which files become executable. The reason for a
 * failed copy is left in error_, in the numbering that ErrorText uses.
 */
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"

#include "Integration/core_log.h"
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decode_thread.h"
#include "core_tech/cabinet_decoder.h"
#include "core_tech/cabinet_folder_sink.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/ArchiveEntryName.h"
#include "platform/filesystem/EntryTimeAndMode.h"
#include "platform/filesystem/FileMapping.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

namespace {

namespace ct = core_tech::v1;

// The largest program list read into memory.
constexpr std::size_t kMaximumProgramList = 64 * 1024;
// The characters 0x80..0x9F of code page 1252; the rest of the upper half is Latin-1. 0 marks an unassigned one.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// The program list, held in memory up to its bound.
class ListSink final : public ct::cabinet_sink {
public:
    // The bound is tested before the bytes are added, so memory never holds more than 65536: with
    // 65000 held, a piece of 600 is refused whole.
    bool write(const std::uint8_t* data, std::size_t size) override {
        if (bytes.size() + size > kMaximumProgramList) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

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
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by sequence length, the smallest value that needs that length. C0 80 decodes to
        // 0 with length 2, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and
        // is refused as a surrogate.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Reads one name per line, dropping carriage returns and spaces at its end and turning slashes
// round: "bin/tool", a space, CR and LF give "bin\tool". Blank lines are skipped, repeated names
// collapse in the set, and leading spaces stay part of the name.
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
    // The last line counts even without a newline after it.
    finish();
    return names;
}

// Gives entry names the same separator as the parsed list. The two are compared exactly, case
// included, so a name folded differently would not be found.
std::string WithBackslashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// The read-only attribute removes all write bits: a program goes from 0755 to 0555, another file
// from 0644 to 0444.
mode_t ModeOf(const ct::cabinet_file& file, bool isProgram) {
    mode_t mode = isProgram ? 0755 : 0644;
    if ((file.attributes & CCvCabExtractor::kAttributeReadOnly) != 0) mode &= ~static_cast<mode_t>(0222);
    return mode;
}

// The stored MS-DOS date and time; the epoch when they are out of range, as the original leaves such a time unset.
std::time_t LastWriteOf(const ct::cabinet_file& file) {
    std::time_t lastWrite = 0;
    const bool isUtc = (file.attributes & CCvCabExtractor::kAttributeUtcTime) != 0;
    if (!platform::DosDateTimeToUnix(file.dos_date, file.dos_time, isUtc, lastWrite)) lastWrite = 0;
    return lastWrite;
}

// The decoder's own code for a failed creation becomes the allocation error; the other codes pass
// through unchanged.
int FdiErrorOf(int result) {
    return result == ct::cabinet_decoder::not_created ? CCvCabExtractor::kErrorAllocFail : result;
}

}  // namespace

CCvCabExtractor::CCvCabExtractor(std::uint32_t codePage) : codePage_(codePage) {}

CCvCabExtractor::~CCvCabExtractor() = default;

// Checks only that the cabinet functions are there; each Expand makes its own decoder.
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
    // The code is the index into the table, so the order of the texts is fixed. Codes 0 to 11 have
    // a text; -1 or 12 gives the unknown one.
    if (code < 0 || code >= static_cast<int>(std::size(kTexts))) return L"Unknown error";
    return kTexts[code];
}

// Gives the stored name as UTF-8, from bytes that are either flagged as UTF-8 already or taken one
// by one as characters. On false, name is left empty.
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
        // With code page 1252, byte 0x80 becomes U+20AC and the unassigned 0x81 refuses the name.
        // Other bytes, and all bytes under another code page, keep their number as the code point:
        // 0xE9 becomes U+00E9.
        if (codePage == 1252 && c >= 0x80 && c <= 0x9F) {
            unit = kCp1252High[c - 0x80];
            if (unit == 0) return false;
        }
        wide.push_back(unit);
    }
    name = platform::WideToUtf8(platform::Utf16ToWide(wide));
    return true;
}

// The mapping is a local that lives until the check returns, so the span stays valid. A file that
// cannot be mapped is simply no cabinet.
bool CCvCabExtractor::IsCabinet(int cabinetFd) {
    std::error_code error;
    const platform::FileMapping mapping = platform::FileMapping::MapWholeFile(cabinetFd, error);
    return mapping.IsMapped() && IsCabinet(std::span<const std::uint8_t>(mapping.Data(), mapping.Size()));
}

bool CCvCabExtractor::IsCabinet(std::span<const std::uint8_t> cabinet) {
    return created_ && ct::is_cabinet(ct::get_cabinet_api(), cabinet);
}

// error_ is reset first, so it tells only about the latest call. A bad destination or a missing
// Create is reported with the same code as an unreadable cabinet.
bool CCvCabExtractor::Copy(int cabinetFd, int destinationFd, const std::wstring& cabinetPath) {
    error_ = kErrorNone;
    if (!created_ || destinationFd < 0 || core_tech::v1::get_cabinet_api().create == nullptr) {
        error_ = kErrorCabinetNotFound;
        return false;
    }
    std::uint64_t size = 0;
    int error = 0;
    if (cabinetFd < 0 || !platform::GetFileSize(cabinetFd, size, error)) {
        error_ = kErrorCabinetNotFound;
        CORE_LOG(4, L"Failed to read cabinet %ls", cabinetPath.c_str());
        return false;
    }
    // Read through the descriptor in pieces: the file is never mapped or read whole.
    return Expand(ct::cabinet_source::from_file(cabinetFd, size), {}, destinationFd, cabinetPath);
}

// The memory is not copied here, so the caller has to keep it valid and unchanged until the call
// returns.
bool CCvCabExtractor::Copy(std::span<const std::uint8_t> cabinet, int destinationFd, const std::wstring& cabinetPath) {
    error_ = kErrorNone;
    if (!created_ || destinationFd < 0 || cabinet.empty()) {
        error_ = kErrorCabinetNotFound;
        return false;
    }
    return Expand(ct::cabinet_source::from_memory(cabinet), cabinet, destinationFd, cabinetPath);
}

bool CCvCabExtractor::Expand(const ct::cabinet_source& source, std::span<const std::uint8_t> bytes, int destinationFd,
                             const std::wstring& cabinetPath) {
    // Declared before the decoding thread that uses it, so it is destroyed after that thread
    // object on each way out.
    ct::cabinet_decoder decoder;
    // Counts attempts, so a cabinet that then fails to open is included.
    ++opened_;
    if (const int opened = decoder.open(ct::get_cabinet_api(), source); opened != 0) {
        error_ = FdiErrorOf(opened);
        return false;
    }
    // Spanning is not supported: only the first cabinet of a set, continued neither from nor into another.
    if (decoder.set_index() != 0) {
        error_ = kErrorUserAbort;
        return false;
    }

    struct Place {
        std::vector<std::string> components;
        std::string storedName;  // the converted name with '\' between parts, as the program list names it
    };
    const std::vector<ct::cabinet_file>& files = decoder.files();
    std::vector<Place> places;
    places.reserve(files.size());
    // The number of files, one past the last index, stands for "no list"; the loop below then
    // never meets it.
    std::size_t programList = files.size();
    // This pass writes nothing: one bad name refuses the whole cabinet before its first file is
    // made. Places are added in step with files, so one index serves both.
    for (const ct::cabinet_file& file : files) {
        std::string name;
        Place place;
        if (!ConvertEntryName(file.stored_name, file.attributes, codePage_, name) ||
            !platform::SplitArchiveEntryName(name, place.components)) {
            error_ = kErrorUserAbort;
            CORE_LOG(4, L"Refusing cabinet entry %ls of %ls: it would land outside the destination",
                     platform::Utf8ToWide(file.stored_name).c_str(), cabinetPath.c_str());
            return false;
        }
        place.storedName = WithBackslashes(name);
        // An empty list name turns the search off. If several entries match, the last one is taken
        // as the list.
        if (!programListName_.empty() && place.storedName == programListName_) programList = places.size();
        places.push_back(std::move(place));
    }

    // Entries are expanded in cabinet order: the decoder then unpacks each compressed folder once, a few buffers
    // ahead of the writes (one thread decodes while this one writes). A file gets its final mode and time before it
    // takes its name; only programs written before the list was read (the payload puts the list first) have their
    // mode set again afterwards.
    ct::cabinet_decode_thread decoding(decoder, bytes, kDecodedBytesInFlight);
    // Without a thread the files decode on this one, as the decoder gives them.
    static_cast<void>(decoding.start());
    platform::AtomicFileOptions options;
    // The folder is this run's own and deleted after it: flushing every file to the disk buys nothing.
    options.flushToDisk = false;
    ct::cabinet_folder_sink sink(destinationFd, options);
    ListSink list;
    // Without a list there is nothing to wait for, so no file is noted for a later mode change.
    bool listRead = programList == files.size();
    std::set<std::string> programs;
    std::vector<std::size_t> beforeList;
    std::error_code error;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const ct::cabinet_file& file = files[index];
        // The list goes to memory and is not written to the destination.
        if (index == programList) {
            if (const int result = decoding.extract(index, list); result != kErrorNone) {
                error_ = result;
                return false;
            }
            programs = ParseProgramList(list.bytes);
            listRead = true;
            continue;
        }
        // With the list at index 2, entries 0 and 1 are noted here and written with plain modes,
        // since it is not yet known whether they are programs.
        if (!listRead) beforeList.push_back(index);
        // The options are filled again for each file, as mode and time differ between them.
        options.mode = ModeOf(file, listRead && programs.count(places[index].storedName) != 0);
        options.lastWriteTime = LastWriteOf(file);
        if (!sink.begin(places[index].components, options, error)) {
            error_ = kErrorTargetFile;
            CORE_LOG(4, L"Failed to create %ls from %ls. Error: %lu",
                     platform::Utf8ToWide(places[index].storedName).c_str(), cabinetPath.c_str(),
                     static_cast<unsigned long>(platform::Win32ErrorFromErrorCode(error)));
            return false;
        }
        const int result = decoding.extract(index, sink);
        // finish is called only after a complete extraction, and a decoder error is reported ahead
        // of a target file error.
        if (result != kErrorNone || !sink.finish(error)) {
            error_ = result != kErrorNone ? result : kErrorTargetFile;
            return false;
        }
    }
    // A failed commit fails the whole copy, even though each file was finished.
    if (!sink.commit(error)) {
        error_ = kErrorTargetFile;
        return false;
    }
    // Only the noted files that the list turned out to name are touched; the rest already have
    // their final mode.
    for (const std::size_t index : beforeList) {
        if (programs.count(places[index].storedName) == 0) continue;
        const int folder = sink.folder_of(places[index].components, error);
        int modeError = 0;
        // Like the times and attributes of the original, a failure here is not reported.
        if (folder >= 0) {
            // Sets the time again together with the mode, with the same value the file was first
            // written with.
            platform::SetFileTimeAndModeAt(folder, places[index].components.back(), LastWriteOf(files[index]),
                                           ModeOf(files[index], true), modeError);
        }
    }
    return true;
}

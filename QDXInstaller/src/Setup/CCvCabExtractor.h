#pragma once

#include "core_tech/cabinet_decoder.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

// Expands one cabinet (through the core library's cabinet adapter) into a folder the caller holds open, streaming:
// the cabinet is read in pieces from the descriptor or the bytes the caller checked its signature on, and the files
// are decoded on a second thread into a small pool of buffers while this one writes them out, so no file and no
// folder of the cabinet is ever held whole. Entries are written through the atomic writer below the destination,
// never by path. Cabinets carry no Unix modes: an entry named in the program list (an entry of the cabinet itself,
// one name per line, read but not written out) gets 0755, every other file 0644; a read-only entry loses its write
// bits. Errors keep the cabinet decoder's FDIERROR numbers.
class CCvCabExtractor {
public:
    // FDIERROR numbers of a run.
    static constexpr int kErrorNone = 0;
    static constexpr int kErrorCabinetNotFound = 1;
    static constexpr int kErrorNotACabinet = 2;
    static constexpr int kErrorUnknownCabinetVersion = 3;
    static constexpr int kErrorCorruptCabinet = 4;
    static constexpr int kErrorAllocFail = 5;
    static constexpr int kErrorBadCompressionType = 6;
    static constexpr int kErrorMdiFail = 7;
    static constexpr int kErrorTargetFile = 8;
    static constexpr int kErrorUserAbort = 11;

    // Cabinet attribute bits the extractor reads.
    static constexpr int kAttributeReadOnly = 0x01;
    static constexpr int kAttributeUtf8Name = 0x80;
    static constexpr int kAttributeUtcTime = 0x100;

    explicit CCvCabExtractor(std::uint32_t codePage = 1252);
    virtual ~CCvCabExtractor();
    CCvCabExtractor(const CCvCabExtractor&) = delete;
    CCvCabExtractor& operator=(const CCvCabExtractor&) = delete;

    // The most decoded bytes waiting for their write at any time.
    static constexpr std::size_t kDecodedBytesInFlight = 512 * 1024;

    // Whether the decoder can be used; false leaves GetType at 0 ("No error").
    virtual bool Create();
    // Whether the bytes at `cabinetFd` open as a cabinet.
    virtual bool IsCabinet(int cabinetFd);
    bool IsCabinet(std::span<const std::uint8_t> cabinet);
    // Expands every entry below `destinationFd`. All names are checked before anything is written: one that could
    // land outside the destination (absolute, drive, "." or ".." parts) refuses the cabinet with nothing written.
    // A cabinet of a set is refused (Application aborted). `cabinetPath` only names it in log lines.
    virtual bool Copy(int cabinetFd, int destinationFd, const std::wstring& cabinetPath);
    // The same from bytes already in memory (the program's own image): nothing is read or copied first.
    bool Copy(std::span<const std::uint8_t> cabinet, int destinationFd, const std::wstring& cabinetPath);
    // How many cabinets this extractor has opened to decode.
    std::uint64_t CabinetsOpened() const noexcept { return opened_; }

    // The code page of names without the UTF-8 flag; 1252 is the one supported, anything else reads as Latin-1.
    void SetCodePage(std::uint32_t codePage) noexcept { codePage_ = codePage; }
    // The entry that lists the programs; empty: none.
    void SetProgramListName(std::string name) { programListName_ = std::move(name); }

    int GetType() const noexcept { return error_; }
    std::wstring GetErrorText() const { return ErrorText(error_); }
    static std::wstring ErrorText(int code);

    // A cabinet name (its stored bytes and attributes) as UTF-8 for the file system; false when it cannot be
    // converted.
    static bool ConvertEntryName(const char* stored, int attributes, std::uint32_t codePage, std::string& name);

private:
    // Opens the cabinet at `source` and expands it; `bytes`: the same cabinet in memory, when it is there.
    bool Expand(const core_tech::v1::cabinet_source& source, std::span<const std::uint8_t> bytes, int destinationFd,
                const std::wstring& cabinetPath);

    std::uint32_t codePage_;
    std::string programListName_;
    std::uint64_t opened_ = 0;
    bool created_ = false;
    int error_ = kErrorNone;
};

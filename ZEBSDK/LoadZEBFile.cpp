#include "Integration/core_log.h"
#include "ZEBSDK/MappedFile.h"
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBFileBuilder.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "ZEBSDK/ZebFormat.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace Orlix::Internal::v2 {

using namespace zeb_format;

bool BuiltInZebSignatureCheck(const std::uint8_t* header, std::uint32_t headerLength, const std::uint8_t* rest,
                              std::uint32_t restLength, const std::uint8_t* signature) {
    return VerifyZEBBuffers(header, headerLength, rest, restLength, signature);
}

namespace {

// Room left ahead of a compressed archive's bytes beyond its unpacked size, so that decoding into the same buffer
// rarely has to copy the rest of the stream aside.
constexpr std::size_t kDecodeSlack = 64 * 1024;

// How much room to read the file behind: enough for the content its header declares, when that is compressed and
// within bounds (the header is checked again, signed, before anything is decoded).
std::size_t RoomForContent(const std::uint8_t* head, std::size_t headSize, std::uint64_t fileSize) {
    if (headSize < kHeaderSizeV4 || ReadU32(head) != kMagic) return 0;
    const std::uint16_t version = ReadU16(head + kVersionOffset);
    if (version != 3 && version != 4) return 0;
    const std::uint32_t flags = ReadU32(head + (version == 4 ? 110 : 112));
    const std::uint32_t unpacked = ReadU32(head + (version == 4 ? 114 : 116));
    if ((flags & kFlagLzma) == 0 || unpacked > kMaxUnpackedContent) return 0;
    const std::uint64_t wanted = std::uint64_t{unpacked} + kDecodeSlack;
    return wanted > fileSize ? static_cast<std::size_t>(wanted - fileSize) : 0;
}

bool LoadZEBImage(const std::uint8_t* data, std::size_t size, const std::wstring& label, ZEBFile& target,
                  const ZebSignatureCheck& check, platform::LargeBuffer region) {
    if (data == nullptr || size < kVersionOffset + 2 || size > 0xFFFFFFFFu) {
        CORE_LOG(4, L"ZEB file is too short or too large (%zu bytes): %ls", size, label.c_str());
        return false;
    }
    const std::uint32_t magic = ReadU32(data);
    if (magic != kMagic) {
        CORE_LOG(4, L"ZEB file signature check failed. Actual: %08x, Expected: %08x", magic, kMagic);
        return false;
    }
    const std::uint16_t version = ReadU16(data + kVersionOffset);
    CORE_LOG(1, L"ZEB file version %u detected for file: %ls.", static_cast<unsigned>(version), label.c_str());
    if (version < 2 || version > 4) {
        CORE_LOG(4, L"Unsupported or unknown ZEB file version %u for file: %ls.", static_cast<unsigned>(version),
                 label.c_str());
        return false;
    }
    try {
        ZEBFile loaded;
        ZEBFileBuilder builder(data, size, version, label, loaded);
        builder.DecodeAheadOfImage(std::move(region));
        if (!builder.Build(check)) return false;
        target.MoveAssign(loaded);
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        CORE_LOG(4, L"File system error. Exception: %hs", e.what());
    } catch (const std::exception& e) {
        CORE_LOG(4, L"Program error. Exception: %hs", e.what());
    } catch (...) {
        CORE_LOG(4, L"Unknown error");
    }
    return false;
}

}  // namespace

bool LoadZEBBuffer(const std::uint8_t* data, std::size_t size, const std::wstring& label, ZEBFile& target,
                   const ZebSignatureCheck& check) {
    return LoadZEBImage(data, size, label, target, check, {});
}

bool LoadZEBPath(const std::wstring& path, ZEBFile& target, const ZebSignatureCheck& check,
                 const ZebReadProgress& progress) {
    if (path.empty()) return false;
    const std::filesystem::path nativePath(platform::WideToUtf8(path));
    std::error_code ec;
    const auto status = std::filesystem::status(nativePath, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        CORE_LOG(4, L"File does not exits: %ls", path.c_str());
        return false;
    }
    MappedFile file;
    int error = 0;
    if (!file.Open(nativePath, error, progress, RoomForContent)) {
        if (error == EFBIG) {
            CORE_LOG(4, L"ZEB file is larger than %llu bytes: %ls",
                     static_cast<unsigned long long>(kMaxArchiveFileSize), path.c_str());
        } else if (error != 0) {
            CORE_LOG(4, L"CreateFileW(%ls, ...) returned INVALID_HANDLE_VALUE: GetLastError() = 0x%x", path.c_str(),
                     static_cast<unsigned>(platform::Win32ErrorFromErrno(error)));
        }
        CORE_LOG(4, L"Failed to create memory mapped file for: %ls", path.c_str());
        return false;
    }
    if (file.Data() == nullptr) {
        CORE_LOG(4, L"Failed to get buffer from memory mapped file: %ls", path.c_str());
        return false;
    }
    const std::uint8_t* data = file.Data();
    const std::uint32_t size = file.Size();
    return LoadZEBImage(data, size, path, target, check, file.TakeBuffer());
}

bool LoadZEBFile(std::wstring path, ZEBFile& target) { return LoadZEBPath(path, target, BuiltInZebSignatureCheck); }

}  // namespace Orlix::Internal::v2

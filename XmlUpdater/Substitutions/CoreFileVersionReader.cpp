/*
 * Reads the four-part file version out of a file's version resource. ReadFileVersion loads the
 * whole version block, looks up the root entry and unpacks the two 32-bit version words in it.
 * Each of these stages has its own Failure value, so the caller can tell which one stopped the
 * reading.
 */
#include "XmlUpdater/Substitutions/IFileVersionReader.h"

#include "XmlUpdater/Engine/FileUtils.h"

#include "core_tech/version_block.h"
#include "core_tech/version_info.h"
#include "platform/text/TextEncoding.h"

#include <cstring>

namespace XMLUpdater::v3 {
namespace {

// The core library's version-resource reader: the whole version block of the file (a PE version resource or the
// version note of our own ELF programs), then its root block.
class CoreFileVersionReader final : public IFileVersionReader {
public:
    // On success only parts is written, on failure only failure; the other argument keeps its old
    // content.
    bool ReadFileVersion(const std::wstring& path, std::array<std::uint16_t, 4>& parts,
                         Failure& failure) const override {
        const std::wstring native = platform::Utf8ToWide(ToFileSystemPath(path).string());
        const auto block = core_tech::v1::read_version_info(core_tech::v1::FILE_VER_GET_NEUTRAL, native);
        if (!block) {
            failure = Failure::InfoSize;
            return false;
        }
        const void* value = nullptr;
        std::uint32_t length = 0;
        // The query hands back a pointer, not a copy, so the block has to stay alive until the
        // memcpy below.
        if (!core_tech::v1::ver_query_value(block->data(), block->size(), L"\\", &value, &length)) {
            failure = Failure::Query;
            return false;
        }
        if (value == nullptr || length < core_tech::v1::fixed_file_info_bytes) {
            failure = Failure::NoFixedInfo;
            return false;
        }
        core_tech::v1::fixed_file_info fixed;
        // Copying into a local structure avoids reading through a pointer that may not be aligned
        // for it.
        std::memcpy(&fixed, value, sizeof(fixed));
        // Each word holds two parts, the higher one in its upper 16 bits: 0x000A0002 and
        // 0x00010003 give 10.2.1.3.
        parts = {static_cast<std::uint16_t>(fixed.file_version_ms >> 16),
                 static_cast<std::uint16_t>(fixed.file_version_ms & 0xFFFF),
                 static_cast<std::uint16_t>(fixed.file_version_ls >> 16),
                 static_cast<std::uint16_t>(fixed.file_version_ls & 0xFFFF)};
        return true;
    }
};

}  // namespace

std::shared_ptr<const IFileVersionReader> DefaultFileVersionReader() {
    // The reader has no state, so one shared const instance serves all callers; it is created on
    // the first call.
    static const auto reader = std::make_shared<const CoreFileVersionReader>();
    return reader;
}

}  // namespace XMLUpdater::v3

// Any bytes as an image file (PE or ELF) and as a version block: the readers must end in a result, never read past
// the input, and whatever block they accept must answer the queries the version routines make.
#include "core_tech/image_version_reader.h"
#include "core_tech/version_block.h"
#include "core_tech/version_info.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void query_block(const std::byte* block, std::size_t size) {
    using namespace core_tech::v1;
    version_string_request requests[3];
    requests[0].kind = static_cast<std::uint32_t>(version_string_kind::product_version);
    requests[1].kind = static_cast<std::uint32_t>(version_string_kind::company_name);
    requests[2].kind = 99;
    (void)version_strings_from_block(block, size, requests, 3);
    const void* value = nullptr;
    std::uint32_t length = 0;
    for (const wchar_t* path : {L"\\", L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904b0\\ProductVersion"}) {
        if (!ver_query_value(block, size, path, &value, &length)) continue;
        const auto* start = static_cast<const std::byte*>(value);
        if (start < block || start > block + size) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    query_block(bytes, size);

    const core_tech::v1::memory_image_source image(std::span<const std::byte>(bytes, size));
    for (const bool localised : {false, true}) {
        std::vector<std::byte> block;
        const std::uint32_t error =
            core_tech::v1::read_image_version_block(image, {localised, 0x0409}, block);
        if (error != 0) {
            if (!block.empty()) std::abort();
            continue;
        }
        if (block.size() > 0x10000 && bytes[0] == std::byte{'M'}) std::abort();
        query_block(block.data(), block.size());
    }
    return 0;
}

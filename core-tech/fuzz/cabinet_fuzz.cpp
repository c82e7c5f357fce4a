// Any bytes as a cabinet file: the reader must end in a result, never read or write past its buffers, and what it
// hands back must be whole entries whose names are plain ASCII. The reader only takes a path, so each input is
// written into the input folder of the process's private machine root first.
#include "core_tech/cabinet.h"
#include "core_tech/error_category.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using platform::testing::FuzzMachineRoot;

// Larger inputs add nothing but decoding time.
constexpr std::size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const core_tech::v1::cabinet_api& api = core_tech::v1::get_cabinet_api();
    if (api.module == nullptr) std::abort();

    const auto path = FuzzMachineRoot::Write("input.cab", std::span<const std::uint8_t>(data, size));
    const auto result = core_tech::v1::extract_cabinet(api, path.wstring());
    FuzzMachineRoot::ClearInputs();
    if (!result) {
        // A cabinet that was found and read fails with a cabinet error, never with a generic one.
        if (result.error().category() != core_tech::v1::cabinet_category()) std::abort();
        return 0;
    }
    volatile std::uint8_t sink = 0;
    for (const core_tech::v1::cabinet_entry& entry : result.value()) {
        for (const wchar_t c : entry.name) {
            if (c < 0 || c > 0x7F) std::abort();
        }
        for (const std::uint8_t byte : entry.data) sink = sink ^ byte;
    }
    (void)sink;
    return 0;
}

#pragma once

#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decoder.h"

#include <cstdint>
#include <string>

namespace core_tech::v1 {

// The context of one extraction of the core library's reader: the decoder and the writer it feeds. The thread's
// extraction slot points at it while the extraction runs.
class cabinet_extraction {
public:
    explicit cabinet_extraction(cabinet_writer& writer) noexcept : writer_(writer) {}
    cabinet_extraction(const cabinet_extraction&) = delete;
    cabinet_extraction& operator=(const cabinet_extraction&) = delete;

    // Decodes every file of the source into the writer: 0, the FDIERROR number of the failure, or
    // cabinet_decoder::not_created.
    int run(const cabinet_api& api, const cabinet_source& source);

private:
    cabinet_writer& writer_;
    cabinet_decoder decoder_;
};

// The extraction running on this thread, or null.
cabinet_extraction* current_cabinet_extraction() noexcept;
void set_current_cabinet_extraction(cabinet_extraction* extraction) noexcept;

}  // namespace core_tech::v1

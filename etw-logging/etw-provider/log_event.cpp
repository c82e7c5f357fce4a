#include "etw-logging/etw-provider/log_event.h"

#include <cstring>

namespace etw_logging::v1 {

bool decode_log_event(const platform::trace::TraceEventRecord& record, log_event& event) {
    if (record.fields.size() != 10 || record.fields[0].size() != 16 || record.fields[4].size() != 4) return false;
    std::uint16_t lengths[8];
    std::memcpy(lengths, record.fields[0].data(), sizeof(lengths));
    static constexpr int text_fields[8] = {1, 2, 3, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; ++i) {
        if (record.fields[text_fields[i]].size() != lengths[i]) return false;
    }
    event.level = record.level;
    event.module_name = record.fields[1];
    event.source_file = record.fields[2];
    event.function = record.fields[3];
    std::memcpy(&event.line, record.fields[4].data(), sizeof(event.line));
    event.process_file_name = record.fields[5];
    event.product_version = record.fields[6];
    event.component_name = record.fields[7];
    event.thread_name = record.fields[8];
    event.message = record.fields[9];
    return true;
}

}  // namespace etw_logging::v1

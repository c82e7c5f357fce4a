#pragma once

#include <cstdint>
#include <string>

#include "platform/trace/TraceRecord.h"

// The provider's event read back from a session file: for tests and log tools.
namespace etw_logging::v1 {

struct log_event {
    std::uint8_t level = 0;
    std::string module_name;
    std::string source_file;
    std::string function;
    std::int32_t line = 0;
    std::string process_file_name;
    std::string product_version;
    std::string component_name;
    std::string thread_name;
    std::string message;  // UTF-8
};

// False when the record does not have the provider's layout (ten fields, the first holding the lengths of the
// eight texts, the fifth the 4-byte line).
bool decode_log_event(const platform::trace::TraceEventRecord& record, log_event& event);

}  // namespace etw_logging::v1

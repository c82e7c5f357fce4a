#include "etw-logging/etw-provider/log_event.h"

#include "platform/trace/TraceRecordText.h"

#include <utility>

namespace etw_logging::v1 {

bool decode_log_event(const platform::trace::TraceEventRecord& record, log_event& event) {
    platform::trace::TraceLogMessage decoded;
    if (!platform::trace::DecodeTraceLogMessage(record, decoded)) return false;
    event.level = record.level;
    event.module_name = std::move(decoded.moduleName);
    event.source_file = std::move(decoded.sourceFile);
    event.function = std::move(decoded.function);
    event.line = decoded.line;
    event.process_file_name = std::move(decoded.processFileName);
    event.product_version = std::move(decoded.productVersion);
    event.component_name = std::move(decoded.componentName);
    event.thread_name = std::move(decoded.threadName);
    event.message = std::move(decoded.message);
    return true;
}

}  // namespace etw_logging::v1

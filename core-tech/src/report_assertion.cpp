#include "core_tech/assertion.h"

#include "core_tech/fail_fast.h"

namespace core_tech::v1 {

void report_assertion(const assertion_record* record) noexcept { assertion_failed(record, assertion_kind_wrapper); }

}  // namespace core_tech::v1

#include "core_tech/outcome.h"

#include "core_tech/assertion.h"
#include "core_tech/error_category.h"

namespace core_tech::v1 {
namespace detail {
namespace {
constexpr assertion_record empty_state_lvalue{"m_has_value == detail::outcome_has_error", "outcome", "",
                                              outcome_assert_line_lvalue};
constexpr assertion_record empty_state_rvalue{"m_has_value == detail::outcome_has_error", "outcome", "",
                                              outcome_assert_line_rvalue};
}  // namespace

void outcome_state_assertion(std::int32_t line) noexcept {
    report_assertion(line == outcome_assert_line_rvalue ? &empty_state_rvalue : &empty_state_lvalue);
}
}  // namespace detail

outcome<std::unique_ptr<std::byte[]>> allocate_buffer(std::size_t bytes) noexcept {
    std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[bytes]);
    if (!block) return make_generic_error(std::errc::not_enough_memory);
    return block;
}

}  // namespace core_tech::v1

#include "core_tech/library_startup.h"

namespace core_tech::v1::detail {

// The known-folder table belongs to the path helpers; they fill it from here once they exist.
void init_known_folder_table() noexcept {}

}  // namespace core_tech::v1::detail

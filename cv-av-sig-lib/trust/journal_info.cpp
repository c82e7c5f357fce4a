/*
 * Builds a file's cache identity from one query on an open descriptor; when the query fails, its
 * error number comes back in the generic category and no partial identity is returned.
 */
#include "cv-av-sig-lib/trust/journal_info.h"

#include "platform/filesystem/FileIdentity.h"

#include <system_error>

namespace ctp::trust {

core_tech::v1::outcome<journal_info> query_journal_info(int handle) noexcept {
    platform::FileIdentity identity;
    int error = 0;
    if (!platform::QueryFileIdentity(handle, identity, error)) return std::error_code(error, std::generic_category());
    journal_info info;
    info.file_id[0] = identity.Inode;
    info.file_id[1] = identity.Device;
    info.usn = identity.ChangeTimeNs;
    info.security_id = identity.Owner;
    info.attributes = identity.Mode;
    return info;
}

}  // namespace ctp::trust

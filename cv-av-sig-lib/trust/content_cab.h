#pragma once

#include "core_tech/outcome.h"
#include "cv-av-sig-lib/trust/content.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include <memory>
#include <string>
#include <string_view>

namespace ctp::trust {

inline constexpr wchar_t content_cab_name[] = L"cv-av-trust.cab";

// The content of the first "cv-av-trust.bin" entry (name compared without ASCII case) that parses; generic 120
// when the cabinet has none.
core_tech::v1::outcome<content> read_content_from_cab(std::wstring_view cab);

// Whether the cabinet's signature classifies as the maker's under `table`. The result is cached per file identity.
core_tech::v1::outcome<bool> validate_cab(std::wstring_view cab, const std::shared_ptr<const content>& table,
                                          result_cache& cache,
                                          const signature_reader& reader = system_signature_reader());

// A new content from the cabinet when it is signed by the maker and newer than `current`; otherwise `current`.
// The cabinet is opened once: its signature is checked and its entries read through that one descriptor, so a file
// swapped in after the check is never read.
std::shared_ptr<const content> update_content_from_cab(std::wstring_view cab,
                                                       const std::shared_ptr<const content>& current,
                                                       result_cache& cache,
                                                       const signature_reader& reader = system_signature_reader());

// `folder` joined with "cv-av-trust.cab" when that file exists; generic 2 (reported at level 6) when it is absent.
core_tech::v1::outcome<std::wstring> find_cab_in_folder(std::wstring_view folder);

// The sub-folder of `content_root` with the highest version read from its name up to its last dot (the whole
// name without a dot); version 0.0.0.0 is never chosen and on a tie the first listed wins.
core_tech::v1::outcome<std::wstring> find_latest_content_folder(std::wstring_view content_root);

}  // namespace ctp::trust

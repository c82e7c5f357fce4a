#pragma once

#include "InstallCore/src/UpdateCheck/UpdateParameters.h"

#include <string>

namespace InstallCore {

// The path and query of one update-check request:
//   "hearth/1.0.0.0/?reqtype=" type, then "&" name "=" value for every parameter in the table's order, then
//   "&os=" osVersion "&ost=" osBits.
// Names and values are percent-encoded (UTF-8, every byte outside A-Z a-z 0-9 "-._~"): the affiliate id and the
// culture come from the command line, and a "&" or "=" in them must not add parameters of its own.
std::wstring BuildUpdateRequestPath(const std::wstring& requestType, const UpdateParameters& parameters,
                                    const std::wstring& osVersion, const std::wstring& osBits);

// The percent-encoded form of a query name or value.
std::wstring PercentEncodeQueryText(const std::wstring& text);

}  // namespace InstallCore

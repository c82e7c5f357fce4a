#pragma once
// Display names of certificates as the signature records carry them.

#include <openssl/x509.h>

#include <string>

namespace core_tech::v1::crypto {

// A name entry's text.
std::wstring name_entry_text(const X509_NAME_ENTRY* entry);

// The simple display name: the common name, else the organisational unit, the organisation, the e-mail address,
// else the first name entry; empty for an empty name.
std::wstring simple_display_name(const X509_NAME* name);

}  // namespace core_tech::v1::crypto

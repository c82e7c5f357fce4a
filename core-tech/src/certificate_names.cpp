/*
 * Converts X.509 name entries to wide text and picks one entry to stand for a whole name: the
 * common name, then organizational unit, organization and email address, else the first entry, or
 * empty text when there are no entries.
 */
#include "core_tech/certificate_names.h"

#include "platform/text/TextEncoding.h"

#include <openssl/objects.h>

namespace core_tech::v1::crypto {
std::wstring name_entry_text(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) return {};
    std::wstring text =
        platform::Utf8ToWide(std::string_view(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)));
    // ASN1_STRING_to_UTF8 allocates this buffer and leaves freeing it to the caller.
    OPENSSL_free(utf8);
    return text;
}

std::wstring simple_display_name(const X509_NAME* name) {
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int at = X509_NAME_get_index_by_NID(name, nid, -1);
        if (at >= 0) return name_entry_text(X509_NAME_get_entry(name, at));
    }
    return X509_NAME_entry_count(name) > 0 ? name_entry_text(X509_NAME_get_entry(name, 0)) : std::wstring();
}

}  // namespace core_tech::v1::crypto

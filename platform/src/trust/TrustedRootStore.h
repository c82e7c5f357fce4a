#pragma once
// The machine's trusted roots as one certificate store, parsed again only when the roots folder's files change.

#include <openssl/types.h>

#include <memory>

namespace platform::certificates {

class TrustedRootStore {
public:
    // Every certificate of every PEM file in the machine's trusted-roots folder as it is now. Shared and never
    // changed once made; a new store is made when a file is added, removed, replaced or written.
    static std::shared_ptr<X509_STORE> Current();
};

}  // namespace platform::certificates

#pragma once

#include "EnumerationCursor.h"
#include "HiveCatalog.h"
#include "RegistryStatus.h"
#include "RegistryTypes.h"
#include "SecurityDescriptor.h"

#include <cstdint>
#include <span>
#include <vector>

namespace platform::registry {

// The registry store behind every face (the Win32 calls now; others can sit on the same operations): keys by id
// in one database per hive, typed values, the 32-bit view of the machine hive, volatile keys and security
// descriptors. Each operation is one transaction and reports a RegistryStatus; access rights of handles are the
// face's business.
class RegistryStore {
public:
    static RegistryStore& Instance();
    // True once the store has been destroyed at the process's end: objects destroyed after it (a log provider that
    // logs once more and reads its settings to do so) must not reach into its freed hives.
    static bool Closed() noexcept;
    RegistryStore() = default;
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;
    ~RegistryStore();

    KeyRef HiveRoot(HiveKind kind);
    // Whether this process may change the hive `key` lives in.
    static bool CanWrite(const KeyRef& key);

    RegistryStatus OpenKey(const KeyLocator& locator, KeyRef& opened);
    // Opens the key, or creates it and the missing keys on its path. `created`: the key itself was made.
    RegistryStatus CreateKey(const KeyLocator& locator, const CreateRequest& request, KeyRef& opened, bool& created);
    // Deletes a key without subkeys (HasSubkeys otherwise); a hive root is never deleted.
    RegistryStatus DeleteKey(const KeyLocator& locator);
    // Deletes a key with everything below it, or with `keepKey` only its values and subkeys.
    RegistryStatus DeleteTree(const KeyLocator& locator, bool keepKey);

    RegistryStatus QueryValue(const KeyLocator& locator, const KeyName& name, StoredValue& value);
    RegistryStatus SetValue(const KeyLocator& locator, const KeyName& name, std::uint32_t type,
                            std::span<const std::uint8_t> data);
    RegistryStatus DeleteValue(const KeyLocator& locator, const KeyName& name);

    // Subkeys in name order, values in the order they were first set. With a cursor (the handle's), a call for the
    // index after the one it answered last goes on from there.
    RegistryStatus EnumKey(const KeyLocator& locator, std::uint32_t index, SubkeyEntry& entry,
                           EnumerationCursor* cursor = nullptr);
    RegistryStatus EnumValue(const KeyLocator& locator, std::uint32_t index, NamedValue& value,
                             EnumerationCursor* cursor = nullptr);
    RegistryStatus QueryInfo(const KeyLocator& locator, KeyInfo& info);

    // The self-relative descriptor with the parts named in `information`.
    RegistryStatus GetSecurity(const KeyLocator& locator, std::uint32_t information,
                               std::vector<std::uint8_t>& descriptor);
    RegistryStatus SetSecurity(const KeyLocator& locator, const SecurityDescriptor& update, std::uint32_t information);

    RegistryStatus Flush(const KeyLocator& locator);

    // What a restart does to every hive of this process: volatile keys are gone.
    void DiscardVolatileKeys();

private:
    HiveCatalog catalog_;
};

}  // namespace platform::registry

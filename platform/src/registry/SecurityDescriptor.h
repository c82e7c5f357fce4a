#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::registry {

// A key's security descriptor, kept as its four parts so that a caller can read or replace some of them.
// Only the layout is checked (SID and ACL headers, ACE sizes); nothing here grants or denies access.
class SecurityDescriptor {
public:
    // The security-information bits that select parts.
    static constexpr std::uint32_t kOwner = 0x1;
    static constexpr std::uint32_t kGroup = 0x2;
    static constexpr std::uint32_t kDacl = 0x4;
    static constexpr std::uint32_t kSacl = 0x8;
    static constexpr std::uint32_t kAllParts = kOwner | kGroup | kDacl | kSacl;

    // Owner Administrators, group SYSTEM; SYSTEM and Administrators full control, Everyone read.
    static SecurityDescriptor Default();

    // Parses a self-relative descriptor; nothing when it is malformed or does not fit in `bytes`.
    static std::optional<SecurityDescriptor> FromSelfRelative(std::span<const std::uint8_t> bytes);

    // Reads a descriptor a caller passed by pointer, in self-relative or absolute form. The self-relative length
    // is taken from the header and the owner, group, SACL and DACL it points at; nothing when it is malformed.
    static std::optional<SecurityDescriptor> FromCaller(const void* descriptor);

    bool HasOwner() const noexcept { return !owner_.empty(); }
    bool HasGroup() const noexcept { return !group_.empty(); }

    // Takes the parts named in `information` from `other`.
    void Replace(const SecurityDescriptor& other, std::uint32_t information);

    // The self-relative form holding the parts named in `information`.
    std::vector<std::uint8_t> ToSelfRelative(std::uint32_t information = kAllParts) const;

private:
    struct Acl {
        bool present = false;
        std::vector<std::uint8_t> bytes;   // empty while present: a null ACL
    };

    static std::optional<std::size_t> SidLength(const std::uint8_t* sid, std::size_t available);
    static std::optional<std::size_t> AclLength(const std::uint8_t* acl, std::size_t available);

    std::uint16_t control_ = 0;   // the defaulted/inheritance bits; presence and self-relative are derived
    std::vector<std::uint8_t> owner_;
    std::vector<std::uint8_t> group_;
    Acl sacl_;
    Acl dacl_;
};

}  // namespace platform::registry

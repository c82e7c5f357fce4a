#include "SecurityDescriptor.h"

#include <algorithm>
#include <cstring>

namespace platform::registry {
namespace {

constexpr std::uint16_t kOwnerDefaulted = 0x0001;
constexpr std::uint16_t kGroupDefaulted = 0x0002;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kDaclDefaulted = 0x0008;
constexpr std::uint16_t kSaclPresent = 0x0010;
constexpr std::uint16_t kSaclDefaulted = 0x0020;
constexpr std::uint16_t kDaclAutoInheritRequired = 0x0100;
constexpr std::uint16_t kSaclAutoInheritRequired = 0x0200;
constexpr std::uint16_t kDaclAutoInherited = 0x0400;
constexpr std::uint16_t kSaclAutoInherited = 0x0800;
constexpr std::uint16_t kDaclProtected = 0x1000;
constexpr std::uint16_t kSaclProtected = 0x2000;
constexpr std::uint16_t kSelfRelative = 0x8000;

constexpr std::uint16_t kDaclBits = kDaclDefaulted | kDaclAutoInheritRequired | kDaclAutoInherited | kDaclProtected;
constexpr std::uint16_t kSaclBits = kSaclDefaulted | kSaclAutoInheritRequired | kSaclAutoInherited | kSaclProtected;

constexpr std::uint8_t kDescriptorRevision = 1;
constexpr std::uint8_t kSidRevision = 1;
constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::size_t kHeaderSize = 20;           // self-relative: revision, padding, control, four offsets
constexpr std::size_t kAbsoluteHeaderSize = 40;   // absolute: revision, padding, control, four pointers
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;
// Two SIDs of at most 68 bytes and two ACLs of at most 64 KiB after the header: no valid part starts later.
constexpr std::size_t kMaxPartOffset = kHeaderSize + 2 * 68 + 2 * 0xFFFF;

std::uint16_t ReadWord(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t ReadDword(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void PutWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutDword(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void AppendDword(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    PutDword(out, out.size() - 4, value);
}

std::vector<std::uint8_t> Sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities) {
    std::vector<std::uint8_t> sid{kSidRevision, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0,
                                  authority};
    for (std::uint32_t value : subAuthorities) AppendDword(sid, value);
    return sid;
}

void AppendAllowAce(std::vector<std::uint8_t>& acl, std::uint32_t mask, const std::vector<std::uint8_t>& sid) {
    constexpr std::uint8_t kAccessAllowed = 0;
    constexpr std::uint8_t kContainerInherit = 0x02;
    const auto size = static_cast<std::uint16_t>(kAceHeaderSize + 4 + sid.size());
    acl.push_back(kAccessAllowed);
    acl.push_back(kContainerInherit);
    acl.push_back(static_cast<std::uint8_t>(size));
    acl.push_back(static_cast<std::uint8_t>(size >> 8));
    AppendDword(acl, mask);
    acl.insert(acl.end(), sid.begin(), sid.end());
}

}  // namespace

std::optional<std::size_t> SecurityDescriptor::SidLength(const std::uint8_t* sid, std::size_t available) {
    if (available < 8 || sid[0] != kSidRevision || sid[1] > kMaxSubAuthorities) return std::nullopt;
    const std::size_t length = 8 + 4 * static_cast<std::size_t>(sid[1]);
    if (length > available) return std::nullopt;
    return length;
}

std::optional<std::size_t> SecurityDescriptor::AclLength(const std::uint8_t* acl, std::size_t available) {
    if (available < kAclHeaderSize || acl[0] < 2 || acl[0] > 4) return std::nullopt;
    const std::size_t size = ReadWord(acl + 2);
    if (size < kAclHeaderSize || size > available || size % 4 != 0) return std::nullopt;
    const std::size_t aceCount = ReadWord(acl + 4);
    std::size_t offset = kAclHeaderSize;
    for (std::size_t i = 0; i < aceCount; ++i) {
        if (offset + kAceHeaderSize > size) return std::nullopt;
        const std::size_t aceSize = ReadWord(acl + offset + 2);
        if (aceSize < kAceHeaderSize || aceSize % 4 != 0 || offset + aceSize > size) return std::nullopt;
        offset += aceSize;
    }
    return size;
}

SecurityDescriptor SecurityDescriptor::Default() {
    constexpr std::uint32_t kKeyAllAccess = 0x000F003F;
    constexpr std::uint32_t kKeyRead = 0x00020019;
    const auto administrators = Sid(5, {32, 544});
    const auto system = Sid(5, {18});
    const auto everyone = Sid(1, {0});

    std::vector<std::uint8_t> acl(kAclHeaderSize, 0);
    AppendAllowAce(acl, kKeyAllAccess, system);
    AppendAllowAce(acl, kKeyAllAccess, administrators);
    AppendAllowAce(acl, kKeyRead, everyone);
    acl[0] = 2;
    PutWord(acl, 2, static_cast<std::uint16_t>(acl.size()));
    PutWord(acl, 4, 3);

    SecurityDescriptor descriptor;
    descriptor.owner_ = administrators;
    descriptor.group_ = system;
    descriptor.dacl_ = Acl{true, std::move(acl)};
    return descriptor;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromSelfRelative(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize || bytes[0] != kDescriptorRevision) return std::nullopt;
    const std::uint16_t control = ReadWord(bytes.data() + 2);
    if ((control & kSelfRelative) == 0) return std::nullopt;

    SecurityDescriptor descriptor;
    descriptor.control_ = control & (kOwnerDefaulted | kGroupDefaulted | kDaclBits | kSaclBits);
    const auto part = [&](std::size_t headerOffset, std::size_t& offset) {
        offset = ReadDword(bytes.data() + headerOffset);
        return offset == 0 || (offset >= kHeaderSize && offset < bytes.size());
    };
    std::size_t offset = 0;
    if (!part(4, offset)) return std::nullopt;
    if (offset != 0) {
        const auto length = SidLength(bytes.data() + offset, bytes.size() - offset);
        if (!length) return std::nullopt;
        descriptor.owner_.assign(bytes.begin() + offset, bytes.begin() + offset + *length);
    }
    if (!part(8, offset)) return std::nullopt;
    if (offset != 0) {
        const auto length = SidLength(bytes.data() + offset, bytes.size() - offset);
        if (!length) return std::nullopt;
        descriptor.group_.assign(bytes.begin() + offset, bytes.begin() + offset + *length);
    }
    const auto acl = [&](std::size_t headerOffset, std::uint16_t presentBit, Acl& out) {
        if (!part(headerOffset, offset)) return false;
        out.present = (control & presentBit) != 0;
        if (!out.present || offset == 0) return true;
        const auto length = AclLength(bytes.data() + offset, bytes.size() - offset);
        if (!length) return false;
        out.bytes.assign(bytes.begin() + offset, bytes.begin() + offset + *length);
        return true;
    };
    if (!acl(12, kSaclPresent, descriptor.sacl_) || !acl(16, kDaclPresent, descriptor.dacl_)) return std::nullopt;
    return descriptor;
}

std::optional<SecurityDescriptor> SecurityDescriptor::FromCaller(const void* pointer) {
    if (pointer == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(pointer);
    if (bytes[0] != kDescriptorRevision) return std::nullopt;
    const std::uint16_t control = ReadWord(bytes + 2);

    if ((control & kSelfRelative) != 0) {
        // The caller's buffer has no stated size: its extent is what the header points at, bounded by the
        // largest valid layout so that a wild offset is refused before it is followed.
        std::size_t length = kHeaderSize;
        for (std::size_t headerOffset : {4u, 8u, 12u, 16u}) {
            const std::size_t offset = ReadDword(bytes + headerOffset);
            if (offset == 0) continue;
            if (offset < kHeaderSize || offset > kMaxPartOffset) return std::nullopt;
            const bool isSid = headerOffset < 12;
            if (!isSid && (control & (headerOffset == 12 ? kSaclPresent : kDaclPresent)) == 0) continue;
            const std::uint8_t* at = bytes + offset;
            const std::size_t partLength = isSid ? 8 + 4 * static_cast<std::size_t>(std::min<std::uint8_t>(at[1], 15))
                                                 : ReadWord(at + 2);
            length = std::max(length, offset + partLength);
        }
        return FromSelfRelative(std::span<const std::uint8_t>(bytes, length));
    }

    // Absolute form: the four parts are pointers after the 8-byte header.
    SecurityDescriptor descriptor;
    descriptor.control_ = control & (kOwnerDefaulted | kGroupDefaulted | kDaclBits | kSaclBits);
    const auto pointerAt = [&](std::size_t offset) {
        const std::uint8_t* value = nullptr;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    };
    static_assert(sizeof(void*) == 8, "the absolute layout below is the 64-bit one");
    const auto copySid = [](const std::uint8_t* sid, std::vector<std::uint8_t>& out) {
        if (sid == nullptr) return true;
        const auto length = SidLength(sid, 8 + 4 * kMaxSubAuthorities);
        if (!length) return false;
        out.assign(sid, sid + *length);
        return true;
    };
    const auto copyAcl = [&](const std::uint8_t* acl, std::uint16_t presentBit, Acl& out) {
        out.present = (control & presentBit) != 0;
        if (!out.present || acl == nullptr) return true;
        const auto length = AclLength(acl, ReadWord(acl + 2));
        if (!length) return false;
        out.bytes.assign(acl, acl + *length);
        return true;
    };
    static_assert(kAbsoluteHeaderSize == 8 + 4 * sizeof(void*));
    if (!copySid(pointerAt(8), descriptor.owner_) || !copySid(pointerAt(16), descriptor.group_) ||
        !copyAcl(pointerAt(24), kSaclPresent, descriptor.sacl_) ||
        !copyAcl(pointerAt(32), kDaclPresent, descriptor.dacl_)) {
        return std::nullopt;
    }
    return descriptor;
}

void SecurityDescriptor::Replace(const SecurityDescriptor& other, std::uint32_t information) {
    const auto take = [&](std::uint16_t bits) { control_ = (control_ & ~bits) | (other.control_ & bits); };
    if ((information & kOwner) != 0) {
        owner_ = other.owner_;
        take(kOwnerDefaulted);
    }
    if ((information & kGroup) != 0) {
        group_ = other.group_;
        take(kGroupDefaulted);
    }
    if ((information & kSacl) != 0) {
        sacl_ = other.sacl_;
        take(kSaclBits);
    }
    if ((information & kDacl) != 0) {
        dacl_ = other.dacl_;
        take(kDaclBits);
    }
}

std::vector<std::uint8_t> SecurityDescriptor::ToSelfRelative(std::uint32_t information) const {
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    out[0] = kDescriptorRevision;
    std::uint16_t control = kSelfRelative;
    const auto append = [&](std::size_t headerOffset, const std::vector<std::uint8_t>& part) {
        if (part.empty()) return;
        PutDword(out, headerOffset, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), part.begin(), part.end());
    };
    // The order Windows writes them in: SACL, DACL, owner, group.
    if ((information & kSacl) != 0 && sacl_.present) {
        control |= kSaclPresent | (control_ & kSaclBits);
        append(12, sacl_.bytes);
    }
    if ((information & kDacl) != 0 && dacl_.present) {
        control |= kDaclPresent | (control_ & kDaclBits);
        append(16, dacl_.bytes);
    }
    if ((information & kOwner) != 0) {
        control |= control_ & kOwnerDefaulted;
        append(4, owner_);
    }
    if ((information & kGroup) != 0) {
        control |= control_ & kGroupDefaulted;
        append(8, group_);
    }
    PutWord(out, 2, control);
    return out;
}

}  // namespace platform::registry

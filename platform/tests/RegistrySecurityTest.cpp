// Security descriptors kept per key.
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rights named apart from KEY_ALL_ACCESS and KEY_READ: the first is needed to read or set the
// audit list, the second lets a handle replace the owner.
constexpr REGSAM kAccessSystemSecurity = 0x01000000;
constexpr REGSAM kWriteOwner = 0x00080000;
// Bits of the 16-bit control word in bytes 2 and 3 of a descriptor. One that is self-relative and
// holds just a DACL has 0x8004.
constexpr std::uint16_t kSelfRelative = 0x8000;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kSaclPresent = 0x0010;

using Key = platform::testing::RegistryKey;

// Writes the lowest byte first, so 544 (0x220) becomes 20 02 00 00. It overwrites and does not
// grow the vector: four bytes must already exist at `at`.
void PutDword(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The inverse of PutDword: it starts at the highest byte and shifts, giving the same result
// whatever the byte order of the machine.
std::uint32_t DwordAt(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + i];
    return value;
}

// Builds a binary SID: revision 1, the number of sub-authorities, a six-byte authority and then
// four bytes for each sub-authority. The authority is stored highest byte first, so a small one
// sits in the last of its six bytes. Sid(5, {32, 544}) is S-1-5-32-544 and takes 8 + 2 * 4 = 16
// bytes.
Bytes Sid(std::uint8_t authority, std::vector<std::uint32_t> subAuthorities) {
    Bytes sid{1, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t value : subAuthorities) {
        // Room is made first, because PutDword writes into existing bytes.
        sid.resize(sid.size() + 4);
        PutDword(sid, sid.size() - 4, value);
    }
    return sid;
}

const Bytes kAdministrators = Sid(5, {32, 544});
const Bytes kSystem = Sid(5, {18});
const Bytes kAuthenticatedUsers = Sid(5, {11});

// An ACL with one ACE of `aceType` (0 allow, 2 audit) for `sid`.
Bytes Acl(std::uint8_t aceType, std::uint32_t mask, const Bytes& sid) {
    // The eight-byte ACL header: revision in byte 0, total size in bytes 2 and 3, number of
    // entries in bytes 4 and 5. The bytes not set below stay zero.
    Bytes acl(8, 0);
    acl[0] = 2;
    // An ACE is a type, a flags byte, a two-byte size and a four-byte mask, followed by the SID.
    // For kSystem with its 12 bytes that makes 20, and the whole ACL is 28.
    const auto aceSize = static_cast<std::uint16_t>(8 + sid.size());
    const Bytes header{aceType, 0, static_cast<std::uint8_t>(aceSize), static_cast<std::uint8_t>(aceSize >> 8),
                       static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
                       static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24)};
    acl.insert(acl.end(), header.begin(), header.end());
    acl.insert(acl.end(), sid.begin(), sid.end());
    // Set after the entry has been appended, since the size covers the header and the entry
    // together.
    acl[2] = static_cast<std::uint8_t>(acl.size());
    acl[3] = static_cast<std::uint8_t>(acl.size() >> 8);
    acl[4] = 1;
    return acl;
}

// A self-relative descriptor holding the given parts (empty: absent), in the order SACL, DACL, owner, group.
Bytes SelfRelative(const Bytes& owner, const Bytes& group, const Bytes& sacl, const Bytes& dacl) {
    // The fixed header: revision, control word and the offsets of owner, group, SACL and DACL at
    // bytes 4, 8, 12 and 16. Parts follow from byte 20.
    Bytes sd(20, 0);
    sd[0] = 1;
    std::uint16_t control = kSelfRelative;
    // The offset is the length before the part is added. With a DACL alone, field 16 holds 20; an
    // absent part keeps offset 0, which Part reads as missing.
    const auto append = [&](std::size_t field, const Bytes& part) {
        if (part.empty()) return;
        PutDword(sd, field, static_cast<std::uint32_t>(sd.size()));
        sd.insert(sd.end(), part.begin(), part.end());
    };
    if (!sacl.empty()) control |= kSaclPresent;
    if (!dacl.empty()) control |= kDaclPresent;
    // The order of these calls fixes the byte layout. Tests compare whole descriptors with what
    // the registry returns, so a different order would fail them even with equal parts.
    append(12, sacl);
    append(16, dacl);
    append(4, owner);
    append(8, group);
    sd[2] = static_cast<std::uint8_t>(control);
    sd[3] = static_cast<std::uint8_t>(control >> 8);
    return sd;
}

// Copies the part whose offset is stored at `field`, or returns nothing for offset 0. It expects a
// well-formed descriptor, because the offset and length are used as they are.
Bytes Part(const Bytes& sd, std::size_t field) {
    const std::uint32_t offset = DwordAt(sd, field);
    if (offset == 0) return {};
    // Owner and group, below field 12, are SIDs whose length follows from their count: two
    // sub-authorities give 16 bytes. The two ACLs carry their own size in bytes 2 and 3.
    const std::size_t length = field < 12 ? 8 + 4 * sd[offset + 1] : (sd[offset + 2] | (sd[offset + 3] << 8));
    return Bytes(sd.begin() + offset, sd.begin() + offset + length);
}
Bytes Owner(const Bytes& sd) { return Part(sd, 4); }
Bytes Group(const Bytes& sd) { return Part(sd, 8); }
Bytes Sacl(const Bytes& sd) { return Part(sd, 12); }
Bytes Dacl(const Bytes& sd) { return Part(sd, 16); }

// Asks for the size first and then for the data. The first call is expected to fail with
// ERROR_INSUFFICIENT_BUFFER and to set the size; the second must report the same size, so a
// descriptor that changed length in between would be noticed.
Bytes Get(HKEY key, DWORD information) {
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(key, information, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    Bytes sd(size);
    EXPECT_EQ(RegGetKeySecurity(key, information, sd.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sd.size());
    return sd;
}

// Leaves out the SACL despite its name, because reading that needs a right which ordinary handles
// do not have.
constexpr DWORD kAllParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

class RegistrySecurity : public ::testing::Test {
protected:
    void SetUp() override {
        // kAccessSystemSecurity is asked for separately because KEY_ALL_ACCESS does not include
        // it, as SaclNeedsItsOwnRight shows.
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secured", 0, nullptr, 0,
                                 KEY_ALL_ACCESS | kAccessSystemSecurity, nullptr, key_.Out(), nullptr),
                  ERROR_SUCCESS);
    }

    // Must stay ahead of key_: members are destroyed in reverse order, so the key goes while its
    // store's root still exists.
    platform::testing::TestMachineRoot machine_;
    Key key_;
};

TEST_F(RegistrySecurity, NewKeyHasTheDefaultDescriptor) {
    DWORD size = 0;
    ASSERT_EQ(RegGetKeySecurity(key_.Get(), kAllParts, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    // The header alone takes 20 bytes, so a larger size means that at least one part is present.
    ASSERT_GT(size, 20u);
    // One byte short is the tightest case. The call must refuse it and still put the full size in
    // smallSize, so that a caller can retry with the right buffer.
    Bytes small(size - 1);
    DWORD smallSize = size - 1;
    EXPECT_EQ(RegGetKeySecurity(key_.Get(), kAllParts, small.data(), &smallSize), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(smallSize, size);

    const Bytes sd = Get(key_.Get(), kAllParts);
    EXPECT_EQ(sd[0], 1);
    // An exact comparison: 0x8004 also says that no SACL is announced when none was asked for.
    EXPECT_EQ(sd[2] | (sd[3] << 8), kSelfRelative | kDaclPresent);
    EXPECT_EQ(Owner(sd), kAdministrators);
    EXPECT_EQ(Group(sd), kSystem);
    // Byte 4 of an ACL is the low byte of its entry count.
    EXPECT_EQ(Dacl(sd)[4], 3) << "SYSTEM, Administrators and Everyone";
}

TEST_F(RegistrySecurity, OnlyTheAskedPartsAreReturned) {
    const Bytes owner = Get(key_.Get(), OWNER_SECURITY_INFORMATION);
    // 20 bytes of header and the 16-byte SID make 36, so nothing else is packed in.
    EXPECT_EQ(owner.size(), 20 + kAdministrators.size());
    EXPECT_EQ(Owner(owner), kAdministrators);
    EXPECT_TRUE(Dacl(owner).empty());
    EXPECT_TRUE(Group(owner).empty());
}

TEST_F(RegistrySecurity, SetDaclReplacesOnlyTheDacl) {
    const Bytes dacl = Acl(0, KEY_READ, kAuthenticatedUsers);
    const Bytes update = SelfRelative({}, {}, {}, dacl);
    ASSERT_EQ(RegSetKeySecurity(key_.Get(), DACL_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
    // Equal to the last byte, which covers the header, the control word and the offset as well as
    // the ACL.
    EXPECT_EQ(Get(key_.Get(), DACL_SECURITY_INFORMATION), update);
    const Bytes all = Get(key_.Get(), kAllParts);
    // Owner and group must still be the defaults, although the descriptor passed in held neither.
    EXPECT_EQ(Dacl(all), dacl);
    EXPECT_EQ(Owner(all), kAdministrators);
    EXPECT_EQ(Group(all), kSystem);
}

TEST_F(RegistrySecurity, SubkeysInheritTheNearestDescriptor) {
    const Bytes update = SelfRelative({}, {}, {}, Acl(0, KEY_ALL_ACCESS, kSystem));
    ASSERT_EQ(RegSetKeySecurity(key_.Get(), DACL_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
    Key child;
    // Creates two levels in one call, neither with a descriptor of its own. Grandchild must
    // therefore find the DACL two levels up, past Child.
    ASSERT_EQ(RegCreateKeyEx(key_.Get(), L"Child\\Grandchild", 0, nullptr, 0, KEY_READ, nullptr, child.Out(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Dacl(Get(child.Get(), DACL_SECURITY_INFORMATION)), Acl(0, KEY_ALL_ACCESS, kSystem));
}

TEST_F(RegistrySecurity, OwnerAndGroupAreReplacedTogetherOrAlone) {
    // The descriptor holds both an owner and a group, but the call names just the owner. The group
    // in it differs from the key's current one, so a registry that followed the contents instead
    // of the flags would be caught.
    const Bytes update = SelfRelative(kSystem, kAdministrators, {}, {});
    ASSERT_EQ(RegSetKeySecurity(key_.Get(), OWNER_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
    const Bytes sd = Get(key_.Get(), kAllParts);
    EXPECT_EQ(Owner(sd), kSystem);
    EXPECT_EQ(Group(sd), kSystem) << "the group was not named, so it stays";
}

TEST_F(RegistrySecurity, AbsoluteDescriptorIsAccepted) {
    // The structure below holds plain pointers to these two vectors, so they have to stay alive
    // and unmoved until the call returns.
    Bytes owner = kAuthenticatedUsers;
    Bytes dacl = Acl(0, KEY_READ, kAdministrators);
    // The in-memory form of a descriptor: pointers take the place of offsets, and the control word
    // lacks kSelfRelative, which is what tells the two forms apart. Field order and types must
    // match that layout, since the registry receives it as raw memory.
    struct Absolute {
        std::uint8_t revision;
        std::uint8_t padding;
        std::uint16_t control;
        const void* owner;
        const void* group;
        const void* sacl;
        const void* dacl;
    } absolute{1, 0, kDaclPresent, owner.data(), nullptr, nullptr, dacl.data()};
    ASSERT_EQ(RegSetKeySecurity(key_.Get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &absolute),
              ERROR_SUCCESS);
    const Bytes sd = Get(key_.Get(), kAllParts);
    EXPECT_EQ(Owner(sd), owner);
    EXPECT_EQ(Dacl(sd), dacl);
}

TEST_F(RegistrySecurity, SaclNeedsItsOwnRight) {
    if (::geteuid() != 0) GTEST_SKIP() << "the audit list right needs root";
    // Type 2 makes this an audit entry, the kind a SACL holds.
    const Bytes sacl = Acl(2, KEY_SET_VALUE, kAuthenticatedUsers);
    const Bytes update = SelfRelative({}, {}, sacl, {});
    ASSERT_EQ(RegSetKeySecurity(key_.Get(), SACL_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
    EXPECT_EQ(Sacl(Get(key_.Get(), SACL_SECURITY_INFORMATION)), sacl);

    // A second handle to the same key, with KEY_ALL_ACCESS but without the audit right. It shows
    // that the right belongs to the handle and not to the key or the user.
    Key plain;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secured", 0, KEY_ALL_ACCESS, plain.Out()), ERROR_SUCCESS);
    DWORD size = 0;
    // Even asking for the size is refused, so the right is checked before anything about the SACL
    // is reported.
    EXPECT_EQ(RegGetKeySecurity(plain.Get(), SACL_SECURITY_INFORMATION, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeySecurity(plain.Get(), SACL_SECURITY_INFORMATION, update.data()), ERROR_ACCESS_DENIED);
}

TEST_F(RegistrySecurity, HandleRightsAreChecked) {
    // Well-formed and complete for each flag used below, so a refusal can come from the handle's
    // rights and not from the descriptor.
    const Bytes update = SelfRelative(kSystem, kSystem, {}, Acl(0, KEY_READ, kSystem));
    Key reader;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secured", 0, KEY_READ, reader.Out()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(reader.Get(), DACL_SECURITY_INFORMATION, update.data()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeySecurity(reader.Get(), OWNER_SECURITY_INFORMATION, update.data()), ERROR_ACCESS_DENIED);

    Key dacWriter;
    // WRITE_DAC by itself allows replacing the DACL. It covers neither the owner nor reading back
    // the DACL that was just set.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secured", 0, WRITE_DAC, dacWriter.Out()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(dacWriter.Get(), DACL_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(dacWriter.Get(), OWNER_SECURITY_INFORMATION, update.data()), ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(dacWriter.Get(), DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_ACCESS_DENIED);

    Key ownerWriter;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Secured", 0, kWriteOwner, ownerWriter.Out()),
              ERROR_SUCCESS);
    // The counterpart for the owner: this handle may replace it without holding any general write
    // right.
    EXPECT_EQ(RegSetKeySecurity(ownerWriter.Get(), OWNER_SECURITY_INFORMATION, update.data()), ERROR_SUCCESS);
}

// Descriptors that must be refused whole, leaving the key's own untouched.
struct BadDescriptorCase {
    const char* name;
    DWORD information;
    // A function pointer instead of ready bytes: the descriptor is built when the test runs, so
    // registering the cases does not depend on the SID constants being initialised first. The
    // lambdas must stay without captures to convert to it.
    Bytes (*make)();
};

// GoogleTest prints a parameter through this operator, so a failure shows the name of the case and
// not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const BadDescriptorCase& c) { return out << c.name; }

class BadDescriptor : public RegistrySecurity, public ::testing::WithParamInterface<BadDescriptorCase> {};

TEST_P(BadDescriptor, IsRefused) {
    // The parts are read before and after, so a refusal that had already stored something would
    // show up as a difference.
    const Bytes before = Get(key_.Get(), kAllParts);
    const Bytes bad = GetParam().make();
    // The call receives a pointer and no length, so the registry has to judge the descriptor from
    // its contents alone.
    EXPECT_EQ(RegSetKeySecurity(key_.Get(), GetParam().information, bad.data()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Get(key_.Get(), kAllParts), before);
}

// The descriptors edited below hold a single part, so that part begins at byte 20, right after the
// header.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, BadDescriptor,
    ::testing::Values(
        BadDescriptorCase{"WrongRevision", DACL_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative({}, {}, {}, Acl(0, KEY_READ, kSystem));
                              // SelfRelative writes revision 1 here; the rest of the descriptor
                              // stays valid.
                              sd[0] = 2;
                              return sd;
                          }},
        BadDescriptorCase{"AceLargerThanAcl", DACL_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative({}, {}, {}, Acl(0, KEY_READ, kSystem));
                              // 20 bytes of header, 8 of ACL header and 2 more lead to the low
                              // byte of the entry's size. It grows from 20 to 64 while the whole
                              // ACL is 28 bytes long.
                              sd[20 + 8 + 2] = 0x40;
                              return sd;
                          }},
        BadDescriptorCase{"AclRevisionUnknown", DACL_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative({}, {}, {}, Acl(0, KEY_READ, kSystem));
                              // The first byte of the ACL is its revision, which Acl sets to 2.
                              sd[20] = 9;
                              return sd;
                          }},
        BadDescriptorCase{"SidWithTooManySubAuthorities", OWNER_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative(kSystem, {}, {}, {});
                              // A SID may have at most 15 sub-authorities, so 16 is the first
                              // count beyond the limit.
                              sd[20 + 1] = 16;
                              // Makes the vector 92 bytes long so that 16 sub-authorities really
                              // fit. The case then tests the limit on the count and not a SID
                              // running past its data.
                              sd.resize(20 + 8 + 16 * 4);
                              return sd;
                          }},
        BadDescriptorCase{"OffsetInsideTheHeader", OWNER_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative(kSystem, {}, {}, {});
                              // The owner's offset now points at byte 8, inside the 20-byte
                              // header, where no part may begin.
                              PutDword(sd, 4, 8);
                              return sd;
                          }},
        BadDescriptorCase{"OffsetFarBeyondAnyDescriptor", OWNER_SECURITY_INFORMATION,
                          [] {
                              Bytes sd = SelfRelative(kSystem, {}, {}, {});
                              // An offset just below 2^31. It must be rejected by its value,
                              // before anything is read at that distance.
                              PutDword(sd, 4, 0x7FFFFFF0);
                              return sd;
                          }},
        BadDescriptorCase{"OwnerNamedButAbsent", OWNER_SECURITY_INFORMATION,
                          [] { return SelfRelative({}, {}, {}, Acl(0, KEY_READ, kSystem)); }},
        BadDescriptorCase{"NoPartNamed", 0, [] { return SelfRelative(kSystem, {}, {}, {}); }}),
    [](const ::testing::TestParamInfo<BadDescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(RegistrySecurity, CreateStoresTheDescriptorOfItsAttributes) {
    // Holds an owner, a group and a DACL, all different from what a key without its own descriptor
    // gets, except for the group.
    const Bytes sd = SelfRelative(kSystem, kSystem, {}, Acl(0, KEY_READ, kAuthenticatedUsers));
    SecurityAttributes attributes;
    attributes.securityDescriptor = sd.data();
    Key created;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded\\Inner", 0, nullptr, 0, KEY_READ, &attributes,
                             created.Out(), nullptr),
              ERROR_SUCCESS);
    // The descriptor belongs to Inner, the last key of the path. The comparison covers the whole
    // layout, so the stored parts must come back in the order that SelfRelative uses.
    EXPECT_EQ(Get(created.Get(), kAllParts), sd);

    Bytes bad = sd;
    bad[0] = 7;
    // attributes keeps a plain pointer, so the vector it refers to must outlive the call below.
    attributes.securityDescriptor = bad.data();
    Key refused;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Refused", 0, nullptr, 0, KEY_READ, &attributes,
                             refused.Out(), nullptr),
              ERROR_INVALID_PARAMETER);
    Key probe;
    // The refused creation must not leave a key behind, for instance one made before the
    // descriptor was checked.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Refused", 0, KEY_READ, probe.Out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistrySecurity, MissingArgumentsAreRefused) {
    // Without a size pointer there is nowhere to report the needed length. This differs from a
    // null buffer with a size, which is the normal way to ask for it.
    EXPECT_EQ(RegGetKeySecurity(key_.Get(), kAllParts, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetKeySecurity(key_.Get(), DACL_SECURITY_INFORMATION, nullptr), ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    // A number that no create or open call in this test returned, standing for a handle the
    // registry does not know. The other arguments are valid, so the handle is what gets refused.
    EXPECT_EQ(RegGetKeySecurity(reinterpret_cast<HKEY>(0x31337), kAllParts, nullptr, &size), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform

/*
 * Tests the enciphered form in which a RecordSet is saved and loaded. The helpers encipher and
 * decipher without going through RecordSet, so a test can look at the plaintext Save wrote or hand
 * Load a damaged one. That plaintext is a version number followed by the records, and the tests
 * pin its bytes, the refusals and the place where a damaged file stops being read. Key and IV come
 * from a MetadataKey, the built-in one unless a test passes another.
 */
#include "XmlUpdater/WebCache/RecordSet.h"

#include "core_tech/crypto.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace XMLUpdater::v3::testing {
namespace record_set_test {
namespace {

using SKVS_DAD::RecordSet;

// Right for ASCII only: each character becomes its own byte and then a zero byte, low byte first,
// so "abc" gives 6 bytes.
std::string Utf16Le(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

std::string Encipher(const std::string& plaintext, const MetadataKey& material = MetadataKey::BuiltIn()) {
    auto cipher = core_tech::v1::crypto::encrypt(core_tech::v1::crypto::algorithm_aes, material.key.data(), 16,
                                                 material.iv.data(), 16, plaintext.data(), plaintext.size());
    return cipher ? cipher.value() : std::string();
}

// A failure comes back as a marker text that equals no expected plaintext, so the comparison fails
// and shows the reason.
std::string Decipher(const std::string& cipher, const MetadataKey& material = MetadataKey::BuiltIn()) {
    auto plain = core_tech::v1::crypto::decrypt(core_tech::v1::crypto::algorithm_aes, material.key.data(), 16,
                                                material.iv.data(), 16, cipher.data(), cipher.size());
    return plain ? plain.value() : std::string("<failed>");
}

// Takes the set by non-const reference because Save also clears its changed state, which
// ChangedOnlyWhenATextDiffers relies on.
std::string Saved(RecordSet& records, const MetadataKey& material = MetadataKey::BuiltIn()) {
    std::ostringstream out;
    records.Save(material, out);
    return out.str();
}

RecordSet Loaded(const std::string& file, const MetadataKey& material = MetadataKey::BuiltIn()) {
    RecordSet records;
    std::istringstream in(file);
    records.Load(material, in);
    return records;
}

// An empty result means that the load threw nothing. An exception that is no runtime_error passes
// through and fails the test.
std::string LoadError(const std::string& file, const MetadataKey& material = MetadataKey::BuiltIn()) {
    try {
        Loaded(file, material);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(RecordSetTest, AnEmptySetIsTheVersionAloneAndReadsBackEmpty) {
    RecordSet records;
    const std::string file = Saved(records);
    // The space after the version is written even when no record follows it.
    EXPECT_EQ(Decipher(file), "188611241 ");
    EXPECT_TRUE(Loaded(file).Records().empty());
    // An input of no bytes is an empty set too, not a file with a wrong version.
    EXPECT_TRUE(Loaded("").Records().empty());
}

TEST(RecordSetTest, TextRecordsAreLengthPrefixedUtf16InKeyOrder) {
    RecordSet records;
    // Path is set first and yet written last: the order is that of the keys, not of the calls.
    records.SetText(L"Path", L"/x");
    records.SetText(L"ETag", L"abc");
    // Lengths count bytes, not characters: ETag takes 8 and abc takes 6. No separator follows a
    // value, so the 8 of the next key stands directly after the last byte of abc.
    EXPECT_EQ(records.Serialize(), "188611241 8 " + Utf16Le("ETag") + " string 6 " + Utf16Le("abc") + "8 " +
                                       Utf16Le("Path") + " string 4 " + Utf16Le("/x"));
    const RecordSet back = Loaded(Saved(records));
    EXPECT_EQ(back.GetText(L"ETag"), L"abc");
    EXPECT_EQ(back.GetText(L"Path"), L"/x");
    EXPECT_FALSE(back.Changed());
}

TEST(RecordSetTest, NumbersEmptiesAndNonAsciiTextSurviveTheRoundTrip) {
    RecordSet records;
    // The largest 64-bit value, which would be lost if the number went through a signed or
    // floating type.
    records.Put(L"Size", std::uint64_t{18446744073709551615ull});
    records.Put(L"Nothing", std::monostate{});
    // The last character lies beyond 16 bits, so with a 16-bit wchar_t it is a surrogate pair and
    // both halves must come back.
    records.SetText(L"Name", L"f\u00fcr \U0001F600");
    const RecordSet back = Loaded(Saved(records));
    ASSERT_EQ(back.Records().size(), 3u);
    EXPECT_EQ(std::get<std::uint64_t>(back.Records().at(L"Size")), 18446744073709551615ull);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(back.Records().at(L"Nothing")));
    EXPECT_EQ(back.GetText(L"Name"), L"f\u00fcr \U0001F600");
}

TEST(RecordSetTest, ChangedOnlyWhenATextDiffers) {
    RecordSet records;
    records.SetText(L"ETag", L"abc");
    EXPECT_TRUE(records.Changed());
    Saved(records);
    EXPECT_FALSE(records.Changed());
    // Setting the text already held leaves the state alone; only a different text marks the set as
    // changed.
    records.SetText(L"ETag", L"abc");
    EXPECT_FALSE(records.Changed());
    records.SetText(L"ETag", L"abd");
    EXPECT_TRUE(records.Changed());
}

TEST(RecordSetTest, KeysWithWhiteSpaceAndKindMismatchesAreRefused) {
    RecordSet records;
    // The inner catch checks the message and throws again, since EXPECT_THROW looks at the type
    // alone.
    EXPECT_THROW(
        {
            try {
                records.SetText(L"E Tag", L"x");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Key cannot contain whitespace character(s)");
                throw;
            }
        },
        std::runtime_error);
    // A number is neither overwritten nor converted by the text calls; both throw. A key that is
    // absent reads as an empty text instead.
    records.Put(L"Size", std::uint64_t{5});
    EXPECT_THROW(records.SetText(L"Size", L"x"), std::runtime_error);
    EXPECT_THROW(records.GetText(L"Size"), std::runtime_error);
    EXPECT_EQ(records.GetText(L"Missing"), L"");
}

struct DamageCase {
    const char* name;
    std::string plaintext;
    std::vector<std::wstring> keys;  // what is read before the damage
    const char* error;               // empty: read quietly
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.name; }

// Must stay above kDamage, whose rows are built from it: objects at namespace scope are
// initialised in the order of their definition.
const std::string kGood = "188611241 8 " + Utf16Le("ETag") + " string 6 " + Utf16Le("abc");

class RecordSetDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RecordSetDamageTest, ReadsUpToTheDamagedPlace) {
    const DamageCase& c = GetParam();
    RecordSet records;
    std::string error;
    try {
        std::istringstream in(Encipher(c.plaintext));
        records.Load(MetadataKey::BuiltIn(), in);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
    }
    EXPECT_EQ(error, c.error);
    // Load is not all or nothing: the set is examined after a throw as well, and the records read
    // before it must still be there.
    std::vector<std::wstring> keys;
    for (const auto& [key, value] : records.Records()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
}

// A wrong version and an odd byte length throw; an unknown kind, a missing or too large length and
// cut bytes just end the reading. The 7 in OddLength is refused because a UTF-16 unit takes 2
// bytes. VersionAlone shows that the version is accepted without its trailing space.
const DamageCase kDamage[] = {
    {"VersionAlone", "188611241", {}, ""},
    {"OtherVersion", "188611242 ", {}, "Serialization version number incorrect (possible i/o error or corrupt file)"},
    {"NoVersion", "garbage ", {}, "Serialization version number incorrect (possible i/o error or corrupt file)"},
    {"UnknownKind", kGood + "8 " + Utf16Le("Path") + " double 3", {L"ETag"}, ""},
    {"LengthMissing", kGood + "x", {L"ETag"}, ""},
    {"LengthTooLarge", kGood + "4000000 ", {L"ETag"}, ""},
    {"BytesCutShort", kGood + "8 " + Utf16Le("Pa"), {L"ETag"}, ""},
    {"OddLength", kGood + "7 " + Utf16Le("Path"), {L"ETag"},
     "String length in bytes is not a multiple of character size"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordSetDamageTest, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(RecordSetTest, AFileThatDoesNotDecipherIsRefused) {
    RecordSet records;
    records.SetText(L"ETag", L"abc");
    const std::string file = Saved(records);
    MetadataKey other = MetadataKey::BuiltIn();
    other.key[0] ^= 0x01;
    // One byte less leaves a length that is no multiple of the 16-byte AES block, so the
    // deciphering itself fails.
    EXPECT_EQ(LoadError(file.substr(0, file.size() - 1)), "serialization::decrypt() failed");
    const std::string withOtherKey = LoadError(file, other);
    // A wrong key either fails the padding check or yields a plaintext without the version.
    EXPECT_TRUE(withOtherKey == "serialization::decrypt() failed" ||
                withOtherKey == "Serialization version number incorrect (possible i/o error or corrupt file)")
        << withOtherKey;
}

TEST(RecordSetTest, InputBeyondTwoMebibytesIsTooBig) {
    // One AES block over the limit. The expected message shows that the size is judged before the
    // deciphering and the version.
    EXPECT_EQ(LoadError(std::string(RecordSet::kMaxBufferSize + 16, 'x')), "Input is too big");
}

}  // namespace
}  // namespace record_set_test
}  // namespace XMLUpdater::v3::testing

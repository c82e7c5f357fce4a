/*
 * Judges file signatures through an open descriptor and holds the answers against the same check
 * over the bytes in memory, which serves as the reference. The fixture places the build root among
 * the trusted roots and has tools sign the test files, so an intact signed file gives result 0. A
 * SignedFileReader carries the state between checks: digests taken for one signature serve later
 * ones, and its chunk hook lets a test count reads or alter the file between them. When a read
 * fails, the reader keeps the cause.
 */
#include "AuthenticodeTestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/trust/CatalogStore.h"
#include "platform/trust/CodeTrust.h"
#include "platform/trust/SignedFileReader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace trust = platform::trust;
using trust::SignedFileReader;

// The signature check through an open descriptor: the same verdicts as over the file's bytes in memory, reading
// only the signature's parts whole, and an error (never a verdict) for a file that changes while it is read.
class CodeTrustDescriptor : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        const auto folder = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", folder / "build-root.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    platform::UniqueFd Open(const std::filesystem::path& path) {
        int error = 0;
        platform::UniqueFd fd = platform::OpenFileForReading(path, error);
        EXPECT_TRUE(fd.IsValid()) << path << ": " << error;
        return fd;
    }

    // A PE image whose body spans several read chunks.
    static Bytes LargePe(std::size_t size) {
        // size must not be below that of the minimal image, or resize would cut it short. The
        // filling depends only on the offset, modulo 256: i = 1000 gives 201. It is therefore the
        // same on each run.
        Bytes image = platform::testing::MinimalPe();
        const std::size_t start = image.size();
        image.resize(size);
        for (std::size_t i = start; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + 17);
        return image;
    }

    // One of our programs with a body spanning several read chunks, signed with its appended signature.
    Bytes LargeSignedProgram(std::size_t padding) {
        const auto program = root_.Path() / ("program-" + std::to_string(counter_++));
        Bytes bytes = Read(QDX_TEST_PROGRAM);
        // The padding goes in before the signing, so it belongs to the file the tool signs. Added
        // afterwards, it would stand behind the appended signature.
        bytes.resize(bytes.size() + padding, 0x5A);
        Write(program.filename().string(), bytes);
        Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                           (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                           program.string()});
        return Read(program);
    }

    // Taken once per test, so both sides of a comparison judge at the same second. Asking the
    // clock for each side could make validity or verifyAsOf differ for no fault of the reader.
    const std::time_t now_ = std::time(nullptr);
};

// The first test settles that both answers have a signature or both lack one, so looking at a
// alone is enough afterwards. Signed data and time are compared by value, the counter-signer by
// presence only.
bool SameAnswer(const trust::TrustAnswer& a, const trust::TrustAnswer& b) {
    if (a.result != b.result || a.secondarySignatures != b.secondarySignatures ||
        a.signature.has_value() != b.signature.has_value()) {
        return false;
    }
    if (!a.signature) return true;
    return a.signature->signedData == b.signature->signedData && a.signature->verifyAsOf == b.signature->verifyAsOf &&
           a.signature->counterSigner.has_value() == b.signature->counterSigner.has_value();
}

TEST_F(CodeTrustDescriptor, VerdictsMatchTheCheckOverTheWholeFile) {
    const std::size_t chunk = SignedFileReader::kChunkSize;
    Bytes tamperedPe = Sign(LargePe(2 * chunk + 777), ".exe");
    // The flipped bit lies in the second chunk, so hashing only the first would still accept the
    // image. It is flipped after signing, so the stored digest is that of the intact image.
    tamperedPe[chunk + 5] ^= 0x01;
    Bytes tamperedProgram = LargeSignedProgram(chunk + 99);
    tamperedProgram[tamperedProgram.size() / 2] ^= 0x01;
    const auto content = root_.Path() / "content";
    std::filesystem::create_directories(content);
    std::ofstream(content / "a.txt") << "content\n";
    Run("/usr/bin/gcab", {"-c", (root_.Path() / "c.cab").string(), "a.txt"}, content);
    const Bytes cabinet = Read(root_.Path() / "c.cab");
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"signed small image", Sign(platform::testing::MinimalPe(), ".exe")},
        {"signed image over chunks", Sign(LargePe(2 * chunk + 777), ".exe")},
        {"nested signatures", Sign(Sign(LargePe(chunk + 3), ".exe", {"-h", "sha1"}), ".exe", {"-nest"})},
        {"tampered image", tamperedPe},
        {"unsigned image", platform::testing::MinimalPe()},
        {"signed program over chunks", LargeSignedProgram(2 * chunk + 5)},
        {"tampered program", tamperedProgram},
        {"unsigned program", Read(QDX_TEST_PROGRAM)},
        {"signed cabinet", Sign(cabinet, ".cab")},
        {"unknown bytes", Bytes(300, 0x41)},
        {"empty file", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Write("case-" + std::to_string(counter_++), c.bytes);
        const platform::UniqueFd fd = Open(path);
        const auto whole = trust::VerifyFileSignature(c.bytes, 0, 0, now_);
        // The loop goes one past the last signature: a file with one nested signature is asked for
        // index 0, 1 and 2. An index with no signature behind it must be answered alike by both
        // forms.
        for (std::uint32_t index = 0; index <= whole.secondarySignatures + 1; ++index) {
            for (const std::uint32_t flags : {0u, trust::kProviderHashOnly}) {
                // A new reader for each question, because a used one could answer from digests it
                // already holds and hide a reading mistake.
                SignedFileReader reader(fd.Get());
                const auto expected = trust::VerifyFileSignature(c.bytes, index, flags, now_);
                const auto read = trust::VerifyFileSignature(reader, index, flags, now_);
                EXPECT_TRUE(SameAnswer(read, expected))
                    << "index " << index << " flags " << flags << ": " << std::hex << read.result << " vs "
                    << expected.result;
            }
        }
        SignedFileReader reader(fd.Get());
        EXPECT_EQ(trust::CatalogStore::MemberHash(reader), trust::CatalogStore::MemberHash(c.bytes));
    }
}

// The checks that share a reader (each signature, then the catalog lookup's SHA-256 member hash) pass over the
// file once per digest algorithm, however many of them ask for it.
TEST_F(CodeTrustDescriptor, EachChunkIsReadOncePerDigestAcrossTheChecksOfAReader) {
    const std::size_t chunk = SignedFileReader::kChunkSize;
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::uint32_t> indexes;  // the signatures judged, in order, before the member hash
        int passes;                          // distinct digests among them and SHA-256
    };
    // The inner call makes the SHA-1 signature the primary one, index 0. The outer call adds the
    // SHA-256 signature with -nest, and that becomes index 1.
    const Bytes sha1ThenSha256 = Sign(Sign(LargePe(3 * chunk + 5), ".exe", {"-h", "sha1"}), ".exe", {"-nest"});
    const Case cases[] = {
        {"one SHA-256 signature", Sign(LargePe(3 * chunk + 5), ".exe"), {0}, 1},
        {"nested SHA-256 judged alone", sha1ThenSha256, {1}, 1},
        {"SHA-1 primary and nested SHA-256", sha1ThenSha256, {0, 1}, 2},
        {"nested first, then the primary", sha1ThenSha256, {1, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Write("once-" + std::to_string(counter_++), c.bytes);
        const platform::UniqueFd fd = Open(path);
        SignedFileReader reader(fd.Get());
        std::map<std::uint64_t, int> reads;
        reader.SetChunkHook([&](std::uint64_t offset) { ++reads[offset]; });
        for (const std::uint32_t index : c.indexes) {
            const auto answer = trust::VerifyFileSignature(reader, index, 0, now_);
            EXPECT_EQ(answer.result, 0) << "index " << index << ": " << std::hex << answer.result;
        }
        // This needs a SHA-256 digest. For indexes 0 and 1 the nested signature has already paid
        // for that pass, so the total stays at two; for a lone SHA-256 signature it stays at one.
        const auto memberHash = trust::CatalogStore::MemberHash(reader);
        EXPECT_EQ(memberHash, trust::CatalogStore::MemberHash(c.bytes));
        // Every chunk up to the certificate table at the end, each read once per pass.
        const std::size_t chunks = (3 * chunk + 5 + chunk - 1) / chunk;
        // (3 * chunk + 5 + chunk - 1) / chunk rounds up to 4: three full chunks and one for the
        // last five bytes of the body.
        EXPECT_EQ(reads.size(), chunks);
        for (const auto& [offset, count] : reads) EXPECT_EQ(count, c.passes) << "chunk at " << offset;
    }
}

// A change made to the file behind a reader when it is about to read its second chunk.
struct Change {
    const char* name;
    // Runs inside the chunk hook while the reader holds the file open, so it must change that file
    // in place. Putting a new file under the path would leave the descriptor on the old content.
    std::function<void(const std::filesystem::path&)> apply;
};

TEST_F(CodeTrustDescriptor, AFileChangedWhileItIsReadGivesAnErrorNeverAVerdict) {
    const std::size_t chunk = SignedFileReader::kChunkSize;
    const Bytes image = Sign(LargePe(3 * chunk + 100), ".exe");
    const Bytes program = LargeSignedProgram(3 * chunk + 100);
    const auto rewriteByteAt = [](std::uint64_t offset) {
        return [offset](const std::filesystem::path& path) {
            // Opening for reading and writing keeps the content and the size, so this change does
            // not show in the length. A stream needs a seek between a read and a write, hence the
            // seekp after the get.
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekg(static_cast<std::streamoff>(offset));
            const char byte = static_cast<char>(file.get() ^ 0x01);
            file.seekp(static_cast<std::streamoff>(offset));
            file.put(byte);
        };
    };
    // The change comes as the reader reaches offset chunk. Byte 10 was hashed before it, so
    // without a check for changes the old content would still get a good verdict; byte 2 * chunk +
    // 10 is hashed after it and would look like a bad signature.
    const Change changes[] = {
        {"cut to half", [](const std::filesystem::path& path) {
             std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         }},
        {"cut to nothing", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); }},
        {"byte already hashed rewritten", rewriteByteAt(10)},
        {"byte not yet hashed rewritten", rewriteByteAt(2 * chunk + 10)},
        {"grown", [](const std::filesystem::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         }},
    };
    for (const auto* bytes : {&image, &program}) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (bytes == &image ? " (image)" : " (program)"));
            const auto path = Write("changing-" + std::to_string(counter_++), *bytes);
            // An old modification time, so that a write within the file system's clock step still shows.
            std::filesystem::last_write_time(path, std::filesystem::file_time_type{});
            const platform::UniqueFd fd = Open(path);
            // Shows that the file is accepted as it stands, so the error below comes from the
            // change and not from the signing.
            ASSERT_EQ(trust::VerifyFileSignature(fd.Get(), 0, 0, now_).result, 0);

            SignedFileReader reader(fd.Get());
            bool changed = false;
            // The first chunk passes untouched. The flag keeps later chunks from applying the
            // change again, which would flip the byte back or cut the file once more.
            reader.SetChunkHook([&](std::uint64_t offset) {
                if (offset < chunk || changed) return;
                changed = true;
                change.apply(path);
            });
            const auto answer = trust::VerifyFileSignature(reader, 0, 0, now_);
            EXPECT_TRUE(changed);
            EXPECT_EQ(answer.result, trust::kTrustFileChanged) << std::hex << answer.result;
            EXPECT_FALSE(answer.signature.has_value());
        }
    }
}

TEST_F(CodeTrustDescriptor, TheCatalogHashOfAFileCutWhileItIsReadIsAFailure) {
    const std::size_t chunk = SignedFileReader::kChunkSize;
    const auto path = Write("cut", LargePe(3 * chunk));
    const platform::UniqueFd fd = Open(path);
    SignedFileReader reader(fd.Get());
    bool cut = false;
    reader.SetChunkHook([&](std::uint64_t offset) {
        if (offset < chunk || cut) return;
        cut = true;
        // One byte of the second chunk is left where the reader counts on a full one. That must
        // end as no hash, not as the hash of chunk + 1 bytes.
        std::filesystem::resize_file(path, chunk + 1);
    });
    EXPECT_FALSE(trust::CatalogStore::MemberHash(reader).has_value());
    EXPECT_EQ(reader.LastFailure(), SignedFileReader::Failure::CutShort);
}

TEST_F(CodeTrustDescriptor, AFolderIsAReadFaultWithTheSystemsError) {
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(root_.Path(), error);
    ASSERT_TRUE(folder.IsValid()) << error;
    // A folder can be opened for reading, but reading its bytes fails with EISDIR. The answer
    // gives the kind of trouble and the reader keeps the system's error number.
    SignedFileReader reader(folder.Get());
    EXPECT_EQ(trust::VerifyFileSignature(reader, 0, 0, now_).result, trust::kTrustReadFault);
    EXPECT_EQ(reader.LastFailure(), SignedFileReader::Failure::Io);
    EXPECT_EQ(reader.LastError(), EISDIR);
}

TEST(SignedFileReader, RangesArriveInOrderFromBlocksReadOnceOnTheChunkGrid) {
    platform::testing::TestMachineRoot root;
    const std::size_t chunk = SignedFileReader::kChunkSize;
    std::vector<std::uint8_t> bytes(2 * chunk + 300);
    // i * 7 alone repeats every 256 bytes, and i / 251 breaks that up: offsets 0 and 256 hold 0
    // and 1 instead of 0 twice. A piece taken from the wrong place then shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto path = root.Path() / "ranges";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(path, error);
    ASSERT_TRUE(fd.IsValid());

    SignedFileReader reader(fd.Get());
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(reader.Size(), bytes.size());
    // The end of a range is not part of it, so {20, 20} gives no bytes. The first and third ranges
    // share block 0, and the third and fourth share the block at chunk, so reading range by range
    // would fetch both blocks twice.
    const SignedFileReader::Ranges ranges = {{0, 10}, {20, 20}, {14, chunk + 50}, {chunk + 60, bytes.size()}};
    std::vector<std::uint8_t> seen;
    std::vector<std::uint64_t> offsets;
    reader.SetChunkHook([&](std::uint64_t offset) { offsets.push_back(offset); });
    ASSERT_TRUE(reader.ReadRanges(ranges, [&](std::span<const std::uint8_t> piece) {
        EXPECT_LE(piece.size(), chunk);
        seen.insert(seen.end(), piece.begin(), piece.end());
        return true;
    }));
    std::vector<std::uint8_t> expected;
    for (const auto& [from, to] : ranges) {
        if (to > from) expected.insert(expected.end(), bytes.begin() + from, bytes.begin() + to);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, chunk, 2 * chunk}));  // each block read once
    EXPECT_TRUE(reader.Unchanged());

    std::uint8_t beyond[8];
    // Four bytes are left from this offset and eight are asked for; the read must fail as a whole
    // instead of filling half the buffer.
    EXPECT_FALSE(reader.ReadAt(bytes.size() - 4, beyond));
    EXPECT_EQ(reader.LastFailure(), SignedFileReader::Failure::CutShort);
}

// The headers are asked for in small pieces, some twice, and answered from one read of the file's first bytes; a
// piece answered that way is still a read, so a change made after it is found by the next check.
TEST(SignedFileReader, HeadPiecesComeFromOneReadAndAChangeAfterThemIsStillFound) {
    platform::testing::TestMachineRoot root;
    std::vector<std::uint8_t> bytes(3 * 4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
    const auto path = root.Path() / "head";
    // std::ios::in keeps the stream from emptying the file on opening, so a rewrite leaves the
    // size as it was. The file must then exist already, which the empty stream before the first
    // call sees to.
    const auto write = [&] {
        std::ofstream(path, std::ios::binary | std::ios::in)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    std::ofstream(path, std::ios::binary).flush();
    write();
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(path, error);
    ASSERT_TRUE(fd.IsValid());
    SignedFileReader reader(fd.Get());

    // Pieces inside the head, at its end, and across its end.
    const std::vector<std::pair<std::uint64_t, std::size_t>> pieces = {{0, 64}, {64, 176}, {0, 64}, {4000, 96},
                                                                       {4090, 20}};
    // The piece at 4000 ends exactly at 4096, and the one at 4090 runs 14 bytes past that, to
    // 4110.
    for (const auto& [offset, size] : pieces) {
        const auto piece = reader.Read(offset, size);
        ASSERT_TRUE(piece) << offset;
        EXPECT_TRUE(std::equal(piece->begin(), piece->end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset;
    }
    EXPECT_TRUE(reader.Unchanged());
    EXPECT_TRUE(reader.Unchanged());   // nothing read since: no need to look again, and nothing to find

    // Unchanged looks again only if something was read since its last call, so without this read
    // the rewrite below would go unseen.
    ASSERT_TRUE(reader.Read(0, 64));
    // Rewritten after that read; the size stays, and the time is set apart from the first one, which a coarse
    // clock could give the rewrite too.
    bytes[10] ^= 0xFF;
    struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
    write();
    // Has to follow the rewrite, which would set the modification time anew. UTIME_OMIT leaves the
    // access time alone.
    ASSERT_EQ(::futimens(fd.Get(), later), 0);
    EXPECT_FALSE(reader.Unchanged());
    EXPECT_EQ(reader.LastFailure(), SignedFileReader::Failure::Changed);
}

}  // namespace

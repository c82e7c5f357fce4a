#include "platform/trust/CodeTrust.h"

#include "platform/appx/AppxPackageDigest.h"
#include "platform/appx/AppxZipLayout.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/CabAuthenticode.h"
#include "platform/trust/CertificateChain.h"
#include "platform/trust/ChainCache.h"
#include "platform/trust/PeAuthenticode.h"
#include "platform/trust/SignedDataCache.h"
#include "platform/trust/SignedFileReader.h"
#include "platform/trust/TimestampToken.h"
#include "ImageBytes.h"
#include "platform/core/FileTime.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::trust {
namespace {

namespace authenticode = platform::authenticode;
namespace certificates = platform::certificates;
namespace appx = platform::appx;

using Bytes = std::vector<std::uint8_t>;

// The DER of the first signer's certificate and of every certificate in the bag.
struct SignerCertificates {
    Bytes signer;
    std::vector<Bytes> bag;
};

std::optional<SignerCertificates> ReadSignerCertificates(std::span<const std::uint8_t> signedData) {
    const auto p7 = authenticode::SignedDataCache::Decode(signedData);
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return std::nullopt;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return std::nullopt;
    X509* signer = PKCS7_cert_from_signer_info(p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, 0));
    if (signer == nullptr) return std::nullopt;
    SignerCertificates found;
    found.signer = certificates::EncodeCertificate(signer);
    const STACK_OF(X509)* bag = p7->d.sign->cert;
    for (int i = 0; bag != nullptr && i < sk_X509_num(bag); ++i) {
        found.bag.push_back(certificates::EncodeCertificate(sk_X509_value(bag, i)));
    }
    return found;
}

// Chain policy of `signer` (DER) with the certificates of `bag` at `fileTime` for `usage`.
std::int32_t JudgeCertificate(std::span<const std::uint8_t> signer, const std::vector<Bytes>& bag,
                              std::uint64_t fileTime, certificates::ChainUsage usage) {
    std::vector<std::span<const std::uint8_t>> additional(bag.begin(), bag.end());
    const auto chain = certificates::BuildChain(signer, additional, UnixFromFileTime(fileTime), usage);
    if (!chain) return kTrustNoSignerCert;
    return certificates::VerifyChainPolicy(*chain);
}

// Chain policy of the signer of `signedData` at `fileTime` for `usage`; kTrustNoSignerCert without a signer.
std::int32_t JudgeChain(std::span<const std::uint8_t> signedData, std::uint64_t fileTime,
                        certificates::ChainUsage usage) {
    const auto found = ReadSignerCertificates(signedData);
    if (!found) return kTrustNoSignerCert;
    return JudgeCertificate(found->signer, found->bag, fileTime, usage);
}

// The timestamp an attribute gives when it verifies and its signer chains to a trusted time-stamping root at
// its own time.
std::optional<CounterSigner> AcceptedTimestamp(const authenticode::TimestampAttribute& attribute,
                                               std::span<const std::uint8_t> blob) {
    if (attribute.form == authenticode::TimestampForm::Rfc3161Token) {
        const auto stamp =
            authenticode::VerifyTimestampToken(attribute.value, authenticode::SignerEncryptedDigest(blob));
        if (!stamp ||
            JudgeChain(stamp->signedData, stamp->generationTime, certificates::ChainUsage::TimeStamping) != 0) {
            return std::nullopt;
        }
        return CounterSigner{stamp->signedData, {}, stamp->generationTime};
    }
    const auto countersignature = authenticode::VerifyCountersignature(attribute.value, blob);
    const auto signature = countersignature ? ReadSignerCertificates(blob) : std::nullopt;
    if (!signature || JudgeCertificate(countersignature->certificate, signature->bag, countersignature->signingTime,
                                       certificates::ChainUsage::TimeStamping) != 0) {
        return std::nullopt;
    }
    return CounterSigner{{}, attribute.value, countersignature->signingTime};
}

enum class DigestCheck { Matches, Differs, Unreadable };

// The signatures of a file in index order, and the check of one signature's content digest (made only for the
// signature that is judged).
struct Signatures {
    std::vector<Bytes> blobs;
    std::function<DigestCheck(const Bytes& blob)> digestOf;
};

DigestCheck Compare(const std::optional<authenticode::IndirectData>& indirect,
                    const std::function<std::optional<Bytes>(std::string_view)>& hashWith) {
    if (!indirect) return DigestCheck::Differs;
    const auto digest = hashWith(indirect->digestName);
    if (!digest) return DigestCheck::Unreadable;
    return *digest == indirect->digest ? DigestCheck::Matches : DigestCheck::Differs;
}

// The primary blob, the blobs nested in it, and their digests under `hashWith`.
Signatures WithNested(std::span<const std::uint8_t> primary,
                      std::function<std::optional<Bytes>(std::string_view)> hashWith) {
    Signatures found;
    found.blobs.emplace_back(primary.begin(), primary.end());
    for (auto& nested : authenticode::NestedSignatures(primary)) found.blobs.push_back(std::move(nested));
    found.digestOf = [hashWith = std::move(hashWith)](const Bytes& blob) {
        return Compare(authenticode::ReadIndirectData(blob), hashWith);
    };
    return found;
}

// The primary blob and its nested ones. When the primary is the one judged, the file is hashed for its digest
// first: the pass over the file then comes before the blob is decoded, and the whole judgement after it runs on
// warm caches once.
Signatures HashedThenNested(SignedFileReader& file, std::span<const std::uint8_t> primary,
                            std::vector<std::pair<std::size_t, std::size_t>> ranges, bool primaryJudged) {
    if (primaryJudged) {
        if (const auto name = authenticode::IndirectDigestName(primary)) {
            (void)authenticode::detail::DigestRanges(file, ranges, *name);
        }
    }
    return WithNested(primary, [&file, ranges = std::move(ranges)](std::string_view digest) {
        return authenticode::detail::DigestRanges(file, ranges, digest);
    });
}

constexpr std::uint8_t kZipLocalMark[4] = {'P', 'K', 3, 4};

bool StartsLikeZip(std::span<const std::uint8_t> head) {
    return head.size() >= sizeof(kZipLocalMark) && std::equal(kZipLocalMark, kZipLocalMark + 4, head.begin());
}

// A zip file is an app package when it carries a block map or a package signature; any other zip stays a file of
// unknown form, as before packages were known.
bool IsAppPackage(const std::optional<appx::ZipLayout>& layout) {
    return layout && (layout->Find(appx::kBlockMapEntry) != nullptr || layout->Find(appx::kSignatureEntry) != nullptr);
}

// A package's signature and its digest blob, recomputed through `read` and `prefixDigest`.
Signatures PackageSignatures(const appx::ZipLayout& layout, appx::ReadAt read, appx::PrefixDigest prefixDigest) {
    const auto blob = appx::PackageSignatureBlob(layout, read);
    if (!blob) return {};
    return WithNested(*blob, [layout, read = std::move(read), prefixDigest = std::move(prefixDigest)](
                                 std::string_view digest) { return appx::PackageDigestBlob(layout, read, prefixDigest, digest); });
}

Signatures CollectSignatures(std::span<const std::uint8_t> file, SubjectKind kind) {
    Signatures found;
    if (kind == SubjectKind::AppPackage) {
        const appx::ReadAt read = [file](std::uint64_t offset, std::span<std::uint8_t> out) {
            if (offset > file.size() || out.size() > file.size() - offset) return false;
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
            return true;
        };
        const auto layout = appx::ReadZipLayout(file.size(), read);
        if (!layout) return found;
        return PackageSignatures(*layout, read, [file](std::uint64_t to, std::string_view digest) -> std::optional<Bytes> {
            if (to > file.size()) return std::nullopt;
            return appx::DigestBytes(file.first(static_cast<std::size_t>(to)), digest);
        });
    }
    if (kind == SubjectKind::AppendedSignature) {
        const auto parts = platform::appended_signature::split(file);
        if (!parts) return found;
        found.blobs.emplace_back(parts->signature.begin(), parts->signature.end());
        // Digest and signer signature are one check for a detached signature.
        found.digestOf = [content = parts->content](const Bytes& blob) {
            return authenticode::CheckDetachedSigner(blob, content) == authenticode::SignerCheck::Valid
                       ? DigestCheck::Matches
                       : DigestCheck::Differs;
        };
        return found;
    }
    if (kind == SubjectKind::PeImage) {
        const auto layout = authenticode::ReadPeLayout(file);
        if (!layout) return found;
        const auto blobs = authenticode::PeSignatureBlobs(file, *layout);
        if (blobs.empty()) return found;
        return WithNested(blobs.front(), [file, layout = *layout](std::string_view digest) -> std::optional<Bytes> {
            return authenticode::PeImageHash(file, layout, digest);
        });
    }
    const auto layout = authenticode::ReadCabLayout(file);
    if (!layout || layout->signatureSize == 0) return found;
    return WithNested(authenticode::CabSignatureBlob(file, *layout),
                      [file, layout = *layout](std::string_view digest) -> std::optional<Bytes> {
                          return authenticode::CabImageHash(file, layout, digest);
                      });
}

// What the ends of a file read through a reader say about it: its kind and the layout of its signature.
struct FileLayout {
    SubjectKind kind = SubjectKind::Unknown;
    std::optional<platform::appended_signature::extents> appended;
    std::optional<authenticode::PeLayout> pe;
    std::optional<authenticode::CabLayout> cabinet;
    std::optional<appx::ZipLayout> package;
};

// The same decision as DetectSubject from the file's first and last bytes and its PE headers; nothing when the
// file cannot be read.
std::optional<FileLayout> ReadLayout(SignedFileReader& file) {
    const std::uint64_t size = file.Size();
    const std::size_t headSize = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, std::max(authenticode::kPeDosHeaderSize, authenticode::kCabHeaderExtent)));
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, platform::appended_signature::tail_size));
    const auto head = file.Read(0, headSize);
    const auto tail = head ? file.Read(size - tailSize, tailSize) : std::nullopt;
    if (!tail) return std::nullopt;
    FileLayout layout;
    if ((layout.appended = platform::appended_signature::locate(*tail, size))) {
        layout.kind = SubjectKind::AppendedSignature;
        return layout;
    }
    if (!authenticode::detail::ReadPeLayout(file, layout.pe)) return std::nullopt;
    if (layout.pe) {
        layout.kind = SubjectKind::PeImage;
        return layout;
    }
    const std::span<const std::uint8_t> cabinetHeader(head->data(), std::min(head->size(), authenticode::kCabHeaderExtent));
    if ((layout.cabinet = authenticode::ReadCabLayout(cabinetHeader, size))) {
        layout.kind = SubjectKind::Cabinet;
        return layout;
    }
    if (StartsLikeZip(*head)) {
        layout.package = appx::ReadZipLayout(size, [&file](std::uint64_t offset, std::span<std::uint8_t> out) {
            return file.ReadAt(offset, out);
        });
        if (file.LastFailure() != SignedFileReader::Failure::None) return std::nullopt;
        if (IsAppPackage(layout.package)) layout.kind = SubjectKind::AppPackage;
        return layout;
    }
    // An ELF file without its trailer is one of ours left unsigned.
    if (head->size() >= 4 && (*head)[0] == 0x7F && (*head)[1] == 'E' && (*head)[2] == 'L' && (*head)[3] == 'F') {
        layout.kind = SubjectKind::AppendedSignature;
    }
    return layout;
}

// The signatures of a file read through a reader: only the signature parts are read whole, the signed ranges are
// hashed in chunks. Nothing when they cannot be read.
std::optional<Signatures> CollectSignatures(SignedFileReader& file, const FileLayout& layout, std::uint32_t index) {
    Signatures found;
    if (layout.kind == SubjectKind::AppendedSignature) {
        if (!layout.appended) return found;
        auto signature =
            file.Read(layout.appended->content_size, static_cast<std::size_t>(layout.appended->signature_size));
        if (!signature) return std::nullopt;
        found.blobs.push_back(std::move(*signature));
        found.digestOf = [&file, contentSize = layout.appended->content_size](const Bytes& blob) {
            const auto feed = [&](const authenticode::ContentSink& sink) {
                return file.ReadRanges({{0, contentSize}}, sink);
            };
            if (authenticode::CheckDetachedSigner(blob, feed) == authenticode::SignerCheck::Valid) {
                return DigestCheck::Matches;
            }
            return file.LastFailure() != SignedFileReader::Failure::None ? DigestCheck::Unreadable
                                                                         : DigestCheck::Differs;
        };
        return found;
    }
    if (layout.kind == SubjectKind::AppPackage) {
        auto signatures = PackageSignatures(
            *layout.package,
            [&file](std::uint64_t offset, std::span<std::uint8_t> out) { return file.ReadAt(offset, out); },
            [&file](std::uint64_t to, std::string_view digest) {
                return authenticode::detail::DigestRanges(file, {{0, static_cast<std::size_t>(to)}}, digest);
            });
        if (file.LastFailure() != SignedFileReader::Failure::None) return std::nullopt;
        return signatures;
    }
    if (layout.kind == SubjectKind::PeImage) {
        if (layout.pe->certificateTableSize == 0) return found;
        const auto table = file.Read(layout.pe->certificateTableOffset, layout.pe->certificateTableSize);
        if (!table) return std::nullopt;
        const auto blobs = authenticode::PeTableSignatureBlobs(*table);
        if (blobs.empty()) return found;
        return HashedThenNested(file, blobs.front(), authenticode::PeHashRanges(*layout.pe, file.Size()), index == 0);
    }
    if (!layout.cabinet || layout.cabinet->signatureSize == 0) return found;
    const auto primary = file.Read(layout.cabinet->signatureOffset, layout.cabinet->signatureSize);
    if (!primary) return std::nullopt;
    return HashedThenNested(file, *primary, authenticode::CabHashRanges(*layout.cabinet), index == 0);
}

// The verdict on signature `index` of a file whose signatures were collected.
TrustAnswer Judge(SubjectKind kind, const Signatures& signatures, std::uint32_t index, std::uint32_t providerFlags,
                  std::time_t now) {
    TrustAnswer answer;
    if (signatures.blobs.empty()) return answer;  // no signature
    answer.secondarySignatures = static_cast<std::uint32_t>(signatures.blobs.size() - 1);
    if (index >= signatures.blobs.size()) return answer;

    const Bytes& blob = signatures.blobs[index];
    VerifiedSignature verified;
    verified.signedData = blob;
    verified.verifyAsOf = FileTimeFromUnix(now);

    const auto digest = signatures.digestOf(blob);
    if (digest == DigestCheck::Unreadable) {
        answer.result = kTrustReadFault;
        return answer;
    }
    // A detached signature's certificates are read once, for the signer check and for the chain.
    const auto detachedSigner =
        kind == SubjectKind::AppendedSignature ? ReadSignerCertificates(blob) : std::nullopt;
    const auto signerCheck = kind != SubjectKind::AppendedSignature ? authenticode::CheckSigner(blob)
                             : detachedSigner                      ? authenticode::SignerCheck::Valid
                                                                   : authenticode::SignerCheck::NoSigner;
    if (signerCheck == authenticode::SignerCheck::NoSigner) {
        answer.result = kTrustNoSignerCert;
        return answer;
    }
    answer.signature = verified;
    if (digest != DigestCheck::Matches || signerCheck != authenticode::SignerCheck::Valid) {
        answer.result = kTrustBadDigest;
        return answer;
    }

    // A timestamp moves the judgement to its time; the last one that holds, with a trusted time-stamping chain at
    // its own time, wins.
    bool timestampRefused = false;
    for (const auto& attribute : authenticode::TimestampAttributes(blob)) {
        auto accepted = AcceptedTimestamp(attribute, blob);
        timestampRefused = !accepted;
        if (!accepted) continue;
        verified.verifyAsOf = accepted->verifyAsOf;
        verified.counterSigner = std::move(*accepted);
    }
    answer.signature = verified;

    if ((providerFlags & kProviderHashOnly) != 0) {
        answer.result = 0;
        return answer;
    }
    if (timestampRefused && !verified.counterSigner) {
        answer.result = kTrustTimeStamp;
        return answer;
    }
    answer.result = detachedSigner ? JudgeCertificate(detachedSigner->signer, detachedSigner->bag, verified.verifyAsOf,
                                                      certificates::ChainUsage::CodeSigning)
                                   : JudgeChain(blob, verified.verifyAsOf, certificates::ChainUsage::CodeSigning);
    return answer;
}

TrustAnswer ReadFailure(const SignedFileReader& file) {
    TrustAnswer answer;
    answer.result = file.LastFailure() == SignedFileReader::Failure::Io ? kTrustReadFault : kTrustFileChanged;
    return answer;
}

}  // namespace

std::uint64_t FileTimeFromUnix(std::time_t seconds) {
    return static_cast<std::uint64_t>(UnixTimeAsFileTime(seconds));
}

std::time_t UnixFromFileTime(std::uint64_t fileTime) {
    return static_cast<std::time_t>(fileTime / static_cast<std::uint64_t>(kFileTimeTicksPerSecond)) -
           static_cast<std::time_t>(kSecondsFrom1601To1970);
}

SubjectKind DetectSubject(std::span<const std::uint8_t> file) {
    if (platform::appended_signature::split(file)) return SubjectKind::AppendedSignature;
    if (authenticode::ReadPeLayout(file)) return SubjectKind::PeImage;
    if (authenticode::ReadCabLayout(file)) return SubjectKind::Cabinet;
    if (StartsLikeZip(file)) {
        const appx::ReadAt read = [file](std::uint64_t offset, std::span<std::uint8_t> out) {
            if (offset > file.size() || out.size() > file.size() - offset) return false;
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
            return true;
        };
        if (IsAppPackage(appx::ReadZipLayout(file.size(), read))) return SubjectKind::AppPackage;
    }
    // An ELF file without its trailer is one of ours left unsigned.
    if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
        return SubjectKind::AppendedSignature;
    }
    return SubjectKind::Unknown;
}

TrustAnswer VerifyFileSignature(std::span<const std::uint8_t> file, std::uint32_t index, std::uint32_t providerFlags,
                                std::time_t now) {
    const authenticode::SignedDataCache decoded;  // the parts of this check decode each blob once
    const certificates::ChainCache chains;
    const SubjectKind kind = DetectSubject(file);
    if (kind == SubjectKind::Unknown) {
        TrustAnswer answer;
        answer.result = kTrustSubjectFormUnknown;
        return answer;
    }
    return Judge(kind, CollectSignatures(file, kind), index, providerFlags, now);
}

TrustAnswer VerifyFileSignature(SignedFileReader& file, std::uint32_t index, std::uint32_t providerFlags,
                                std::time_t now) {
    if (!file.IsOpen()) return ReadFailure(file);
    const authenticode::SignedDataCache decoded;  // the parts of this check decode each blob once
    const certificates::ChainCache chains;
    const auto layout = ReadLayout(file);
    if (!layout) return ReadFailure(file);
    TrustAnswer answer;
    if (layout->kind == SubjectKind::Unknown) {
        answer.result = kTrustSubjectFormUnknown;
    } else {
        const auto signatures = CollectSignatures(file, *layout, index);
        if (!signatures) return ReadFailure(file);
        answer = Judge(layout->kind, *signatures, index, providerFlags, now);
    }
    // Whatever was judged must be the file as it still is.
    if (file.LastFailure() != SignedFileReader::Failure::None || !file.Unchanged()) return ReadFailure(file);
    return answer;
}

TrustAnswer VerifyFileSignature(int descriptor, std::uint32_t index, std::uint32_t providerFlags, std::time_t now) {
    SignedFileReader file(descriptor);
    return VerifyFileSignature(file, index, providerFlags, now);
}

}  // namespace platform::trust

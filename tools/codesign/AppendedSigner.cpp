/*
 * Signs bytes with a detached PKCS#7 signature and appends it to them. SignContent works in memory
 * and returns the content, the DER signature, a record with the signature's length and a closing
 * marker, in that order, so a reader can find its way from the end of the file. SignFile wraps it
 * for files on disk and swaps in the result by a rename. OpenSSL objects are held in unique_ptr
 * with the deleters below, so every early return frees them.
 */
#include "tools/codesign/AppendedSigner.h"

#include "platform/trust/AppendedSignatureFormat.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace tools::codesign {
namespace {

namespace format = platform::appended_signature;

struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
// Frees the certificates in the stack as well as the stack itself, so a certificate that was
// pushed must have no other owner.
struct StackFree { void operator()(STACK_OF(X509)* stack) const { sk_X509_pop_free(stack, X509_free); } };
struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };

// ERR_get_error takes the oldest entry off the thread's error queue. If the queue is empty it
// returns 0, and the message is then just the given text.
std::string OpenSslError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return what + (code != 0 ? std::string(": ") + text : std::string());
}

std::unique_ptr<BIO, BioFree> OpenRead(const std::filesystem::path& path) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_file(path.c_str(), "rb"));
}

// Null means either that the file could not be opened or that it holds no readable PEM
// certificate. Only the first certificate in the file is read.
std::unique_ptr<X509, CertFree> ReadCertificate(const std::filesystem::path& path) {
    auto bio = OpenRead(path);
    if (!bio) return nullptr;
    return std::unique_ptr<X509, CertFree>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::vector<std::uint8_t> SignContent(std::span<const std::uint8_t> file, const SigningIdentity& identity,
                                      std::string& error) {
    // An earlier signature is cut off first, so signing twice does not stack signatures. The
    // content is a view into the caller's bytes, not a copy.
    const auto existing = format::split(file);
    const auto content = existing ? existing->content : file;

    auto keyBio = OpenRead(identity.privateKey);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = OpenSslError("cannot read the private key " + identity.privateKey.string());
        return {};
    }
    auto certificate = ReadCertificate(identity.certificate);
    if (!certificate) {
        error = OpenSslError("cannot read the certificate " + identity.certificate.string());
        return {};
    }
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    for (const auto& path : identity.chain) {
        auto extra = ReadCertificate(path);
        // Pushing stores the bare pointer. Until it succeeds, extra still owns the certificate and
        // frees it on the error path.
        if (!extra || sk_X509_push(chain.get(), extra.get()) == 0) {
            error = OpenSslError("cannot read the chain certificate " + path.string());
            return {};
        }
        // The stack owns the certificate from here on. Without the release it would be freed
        // twice.
        extra.release();
    }

    // The memory BIO reads the content in place, so the caller's bytes must stay valid until the
    // signing is done.
    std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // PKCS7_BINARY signs the bytes as they are, without converting line ends. PKCS7_DETACHED
    // leaves the content out of the signature, since it already stands in front of it in the file.
    std::unique_ptr<PKCS7, Pkcs7Free> signature(
        PKCS7_sign(certificate.get(), key.get(), chain.get(), data.get(),
                   PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOSMIMECAP));
    if (!signature) {
        error = OpenSslError("signing failed");
        return {};
    }
    // With a null output the call only reports the encoded length, which is needed to size the
    // buffer.
    const int length = i2d_PKCS7(signature.get(), nullptr);
    if (length <= 0) {
        error = OpenSslError("cannot encode the signature");
        return {};
    }
    std::vector<std::uint8_t> signed_file(content.begin(), content.end());
    const std::size_t signature_offset = signed_file.size();
    signed_file.resize(signature_offset + static_cast<std::size_t>(length));
    // i2d_PKCS7 moves this pointer past what it writes, so it gets a separate variable. With 1000
    // bytes of content and a signature of 1500, writing starts at offset 1000 and the record
    // follows at 2500.
    unsigned char* out = signed_file.data() + signature_offset;
    i2d_PKCS7(signature.get(), &out);
    const auto record = format::make_record(static_cast<std::uint32_t>(length));
    signed_file.insert(signed_file.end(), record.begin(), record.end());
    signed_file.insert(signed_file.end(), format::marker.begin(), format::marker.end());
    return signed_file;
}

bool SignFile(const std::filesystem::path& file, const SigningIdentity& identity, std::string& error) {
    std::vector<std::uint8_t> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot open " + file.string();
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The input stream is closed by now, and the file on disk is not touched until the rename
    // below.
    const auto signed_file = SignContent(bytes, identity, error);
    if (signed_file.empty()) return false;

    auto staging = file;
    staging += ".signing";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(signed_file.data()), static_cast<std::streamsize>(signed_file.size()));
        // Flushing brings out write errors that buffering would hide. The block then closes the
        // stream before the file is renamed.
        if (!out.flush()) {
            error = "cannot write " + staging.string();
            return false;
        }
    }
    std::error_code ec;
    // The mode has to be read before the rename, because afterwards the path names the new file.
    std::filesystem::permissions(staging, std::filesystem::status(file).permissions(), ec);
    std::filesystem::rename(staging, file, ec);
    if (ec) {
        // The message is built before the cleanup, which reuses ec and would overwrite the reason.
        error = "cannot replace " + file.string() + ": " + ec.message();
        std::filesystem::remove(staging, ec);
        return false;
    }
    return true;
}

}  // namespace tools::codesign

#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::testing {

// Makes app packages and bundles for tests with tools/appxpack (python3) and signs them with osslsigncode, in a
// folder of its own that it removes when destroyed. Failures fail the running test.
//
// With a cache folder, a finished set is kept there under its name and a key of the packer and the signing
// certificate, so the many test processes of one build make it once: a set that is Cached() needs no making; a
// new one is made in a temporary folder beside it and Publish() moves it into place (or adopts the set another
// process published first). The key does not see what a set holds: a set whose recipe changes takes a new name.
class AppxFixtures {
public:
    // `packer`: tools/appxpack/appxpack.py; `signingDir`: the build's chain (maker.key, maker-chain.pem, root-ca.pem).
    AppxFixtures(std::filesystem::path packer, std::filesystem::path signingDir, std::filesystem::path cacheFolder = {},
                 const std::string& setName = "set");
    ~AppxFixtures();
    AppxFixtures(const AppxFixtures&) = delete;
    AppxFixtures& operator=(const AppxFixtures&) = delete;

    static constexpr const char* kPublisher = "CN=Corvane Software, O=Corvane";

    const std::filesystem::path& Folder() const noexcept { return folder_; }
    bool Cached() const noexcept { return cached_; }
    // Marks the set finished and makes it the cached one; true when a finished set is in place.
    bool Publish();
    std::filesystem::path Path(const std::string& name) const { return folder_ / name; }

    // appxpack.py with the arguments; the output named `out` inside the folder. True on success.
    bool Pack(const std::string& command, const std::string& out, const std::vector<std::string>& arguments);
    // Signs `in` into `out` with the build's maker chain (or the given chain and key).
    bool Sign(const std::string& in, const std::string& out, const std::filesystem::path& certs = {},
              const std::filesystem::path& key = {});
    // A signed package named `out` of `name` at `version` for `arch` with one payload file of `payloadSize`
    // bytes (deterministic content), plus any further packer arguments.
    bool SignedPackage(const std::string& out, const std::string& name, const std::string& version,
                       const std::string& arch, std::size_t payloadSize,
                       const std::vector<std::string>& extra = {});
    // A signed bundle of signed packages (their file names in the folder, "file,arch,version" each).
    bool SignedBundle(const std::string& out, const std::string& name, const std::string& version,
                      const std::vector<std::string>& packages);
    // A second, self-signed chain of a code-signing certificate with `subject`: its PEM and key.
    bool OtherChain(const std::string& subject, std::filesystem::path& certs, std::filesystem::path& key);

    // Trusts the build's root in the current machine root (R/etc/qdx/trusted-roots).
    void TrustBuildRoot() const;
    // `osslsigncode verify` against the build's root: whether it accepts the file.
    bool OsslsigncodeAccepts(const std::string& file) const;
    // A copy of a fixture with `count` bytes at `offset` flipped.
    bool Tampered(const std::string& in, const std::string& out, std::uint64_t offset, std::size_t count = 1);

private:
    bool RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) const;

    std::filesystem::path packer_;
    std::filesystem::path signing_;
    std::filesystem::path folder_;
    std::filesystem::path cachePath_;
    bool cached_ = false;
};

}  // namespace platform::testing

/*
 * Makes signed packages and bundles for tests by running a Python packing script and openssl
 * inside a working folder. The constructor either adopts a finished set from the cache or creates
 * a fresh folder to fill. After filling it, the owner may call Publish to move the folder into the
 * cache for later runs; a folder that is not cached is deleted by the destructor. Most helpers
 * return success as a bool, and those that run the packer or openssl also record a test failure.
 */
#include "platform/testing/AppxFixtures.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

namespace platform::testing {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

UniqueFd OpenNullOutput(std::error_code& error) {
    UniqueFd file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!file) error.assign(errno, std::generic_category());
    return file;
}

}  // namespace

AppxFixtures::AppxFixtures(std::filesystem::path packer, std::filesystem::path signingDir,
                           std::filesystem::path cacheFolder, const std::string& setName)
    : packer_(std::move(packer)), signing_(std::move(signingDir)) {
    std::filesystem::path parent = std::filesystem::temp_directory_path();
    if (!cacheFolder.empty()) {
        // The cache name depends on the contents of the packer script and the maker certificate,
        // so changing either leads to a new folder and old sets are not reused.
        const std::string key = ReadAll(packer_) + ReadAll(signing_ / "maker.pem");
        // Room for 16 hexadecimal digits and the terminating zero.
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016zx", std::hash<std::string>{}(key));
        cachePath_ = cacheFolder / (setName + "-" + suffix);
        // The marker file, not the folder alone, shows that a set was finished.
        if (std::filesystem::exists(cachePath_ / ".complete")) {
            folder_ = cachePath_;
            cached_ = true;
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(cacheFolder, ignored);
        // The working folder is made beside its final place so that Publish can rename it; a
        // rename does not work across file systems.
        parent = cacheFolder;
    }
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may modify.
    std::string pattern = (parent / ".making-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed in " << parent;
    folder_ = pattern;
}

AppxFixtures::~AppxFixtures() {
    if (cached_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Returns true when folder_ is a finished cached set, whether made here or by another process, and
// false when no cache folder was given. Call it only after all fixtures are built, since later
// users take the set as it is.
bool AppxFixtures::Publish() {
    if (cached_) return true;
    if (cachePath_.empty()) return false;
    // The marker goes in before the rename, so the folder arrives in the cache together with it
    // and not unfinished.
    std::ofstream(folder_ / ".complete") << "done\n";
    std::error_code error;
    std::filesystem::rename(folder_, cachePath_, error);
    if (error) std::filesystem::remove_all(folder_, error);  // another process published first: use its set
    // The working folder's old name is gone from here on, so full paths obtained before the call
    // no longer lead to the files.
    folder_ = cachePath_;
    cached_ = std::filesystem::exists(cachePath_ / ".complete");
    return cached_;
}

// Runs a tool with the working folder as its current directory and waits up to 60 seconds. A
// failed start, a timeout and a nonzero exit code each record a test failure, the last two with
// the full command line.
bool AppxFixtures::RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) const {
    ProcessOptions options;
    options.arguments = arguments;
    options.workingFolder = folder_;
    options.exitCodeChannel = false;
    std::error_code error;
    Process process = Process::Start(program, options, error);
    if (error) {
        ADD_FAILURE() << program << ": " << error.message();
        return false;
    }
    const ProcessWaitResult result = process.Wait(std::chrono::seconds(60));
    const bool ok = result.status == ProcessWaitStatus::Finished && result.exitCode == 0;
    if (!ok) {
        std::string line = program.string();
        for (const std::string& argument : arguments) line += " " + argument;
        ADD_FAILURE() << "failed (" << result.exitCode << "): " << line;
    }
    return ok;
}

bool AppxFixtures::Pack(const std::string& command, const std::string& out, const std::vector<std::string>& arguments) {
    // Python is the program being started, so the script's own path has to be the first argument,
    // ahead of the command.
    std::vector<std::string> all = {packer_.string(), command, "--out", Path(out).string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram("/usr/bin/python3", all);
}

bool AppxFixtures::Sign(const std::string& in, const std::string& out, const std::filesystem::path& certs,
                        const std::filesystem::path& key) {
    return RunProgram("/usr/bin/python3",
                      {packer_.string(), "sign", "--in", Path(in).string(), "--out", Path(out).string(), "--certs",
                       (certs.empty() ? signing_ / "maker-chain.pem" : certs).string(), "--key",
                       (key.empty() ? signing_ / "maker.key" : key).string()});
}

bool AppxFixtures::SignedPackage(const std::string& out, const std::string& name, const std::string& version,
                                 const std::string& arch, std::size_t payloadSize,
                                 const std::vector<std::string>& extra) {
    const std::string payload = out + ".payload";
    {
        std::ofstream file(Path(payload), std::ios::binary);
        // The bytes look random but depend only on the size, so equal sizes give equal payloads on
        // every run.
        std::uint32_t state = static_cast<std::uint32_t>(payloadSize) ^ 0x9E3779B9u;
        for (std::size_t i = 0; i < payloadSize; ++i) {
            state = state * 1664525u + 1013904223u;
            // Takes the top byte because the low bits of such a generator repeat after short
            // periods.
            file.put(static_cast<char>(state >> 24));
        }
    }
    std::vector<std::string> arguments = {"--name", name, "--publisher", kPublisher, "--version", version, "--arch",
                                          arch, "--file", Path(payload).string() + "=bin/payload.dat"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Signing is attempted only if packing succeeded. The payload and the unsigned package stay in
    // the folder beside the result.
    return Pack("package", out + ".unsigned", arguments) && Sign(out + ".unsigned", out);
}

// The packages are names of files already in the working folder, so they have to be built before
// the bundle.
bool AppxFixtures::SignedBundle(const std::string& out, const std::string& name, const std::string& version,
                                const std::vector<std::string>& packages) {
    std::vector<std::string> arguments = {"--name", name, "--publisher", kPublisher, "--version", version};
    for (const std::string& package : packages) {
        arguments.push_back("--package");
        arguments.push_back(Path(package).string());
    }
    return Pack("bundle", out + ".unsigned", arguments) && Sign(out + ".unsigned", out);
}

// Creates a self-signed code signing certificate that does not chain to the build root, with an
// unencrypted key. Both paths are set even if openssl fails, and a second call overwrites the
// files of the first.
bool AppxFixtures::OtherChain(const std::string& subject, std::filesystem::path& certs, std::filesystem::path& key) {
    certs = Path("other.pem");
    key = Path("other.key");
    return RunProgram("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", certs.string(),
                       "-days", "365", "-subj", subject, "-addext", "extendedKeyUsage=codeSigning"});
}

void AppxFixtures::TrustBuildRoot() const {
    const std::filesystem::path roots = MachinePath(MachinePlace::TrustedRoots);
    // copy_file does not create missing folders. These calls use the throwing forms, so a failure
    // surfaces as an exception.
    std::filesystem::create_directories(roots);
    std::filesystem::copy_file(signing_ / "root-ca.pem", roots / "root-ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
}

// Unlike RunProgram, this records no test failure, so a test can also expect a rejection. A tool
// that cannot be started gives false too.
bool AppxFixtures::OsslsigncodeAccepts(const std::string& file) const {
    ProcessOptions options;
    options.arguments = {"verify", "-CAfile", (signing_ / "root-ca.pem").string(), "-in", Path(file).string()};
    options.exitCodeChannel = false;
    std::error_code error;
    // Its report is long and says nothing the exit code does not.
    const UniqueFd quiet = OpenNullOutput(error);
    options.stdoutFd = quiet.Get();
    options.stderrFd = quiet.Get();
    Process process = Process::Start("/usr/bin/osslsigncode", options, error);
    if (error) return false;
    const ProcessWaitResult result = process.Wait(std::chrono::seconds(60));
    return result.status == ProcessWaitStatus::Finished && result.exitCode == 0;
}

// Copies a file and inverts count bytes from offset on; the input stays unchanged. A range that
// reaches past the end returns false, with the bytes before the end already altered in the copy.
bool AppxFixtures::Tampered(const std::string& in, const std::string& out, std::uint64_t offset, std::size_t count) {
    std::error_code error;
    std::filesystem::copy_file(Path(in), Path(out), std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    std::fstream file(Path(out), std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
        file.seekg(static_cast<std::streamoff>(offset + i));
        const int byte = file.get();
        if (byte < 0) return false;
        // The read moved the position on by one, so it must be set back; a file stream also needs
        // a seek between reading and writing.
        file.seekp(static_cast<std::streamoff>(offset + i));
        // Inverting all bits guarantees a different byte whatever was there: 0x41 becomes 0xBE.
        file.put(static_cast<char>(byte ^ 0xFF));
    }
    return static_cast<bool>(file);
}

}  // namespace platform::testing

/*
 * Reads the setup program and the payload cabinet it is built with, keeps the entries that are ELF
 * files, and checks each one twice: no section name may start with ".debug_", and its signature
 * must verify. The files are held in memory as bytes, so nothing is unpacked to disk. The test
 * first places the signing root certificate in the trusted roots folder of a test machine root,
 * then collects the files and inspects them.
 */
#include "core_tech/cabinet.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/trust/CodeTrust.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace shipped_files_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that can't be opened gives an empty vector, not an error; the test then fails on it
// because no sections are found.
Bytes ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsElf(const Bytes& file) { return file.size() >= SELFMAG && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0; }

// The names of the file's sections, read from its 64-bit ELF section table (empty for anything else).
std::vector<std::string> SectionNames(const Bytes& file) {
    std::vector<std::string> names;
    if (!IsElf(file) || file.size() < sizeof(Elf64_Ehdr) || file[EI_CLASS] != ELFCLASS64) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    const auto sectionAt = [&](std::size_t index, Elf64_Shdr& section) {
        // With e_shoff 1000 and index 2, the 64-byte header starts at 1128, so the file must hold
        // at least 1192 bytes.
        const std::size_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (offset + sizeof(Elf64_Shdr) > file.size()) return false;
        std::memcpy(&section, file.data() + offset, sizeof section);
        return true;
    };
    Elf64_Shdr strings;
    // Section headers hold only offsets into this string section, so without it no name can be
    // resolved.
    if (!sectionAt(header.e_shstrndx, strings)) return names;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!sectionAt(i, section) || strings.sh_offset + section.sh_name >= file.size()) continue;
        const char* name = reinterpret_cast<const char*>(file.data() + strings.sh_offset + section.sh_name);
        // The length is capped at the end of the file, in case no NUL ends the name.
        names.emplace_back(name, strnlen(name, file.size() - strings.sh_offset - section.sh_name));
    }
    return names;
}

struct ShippedFile {
    std::string name;
    Bytes data;
};

// QDXSetup itself and every program and library of the payload it carries.
std::vector<ShippedFile> ShippedElfFiles() {
    std::vector<ShippedFile> files;
    files.push_back({"QDXSetup", ReadWhole(QDX_SETUP_PROGRAM)});
    auto payload = core_tech::v1::extract_cabinet(core_tech::v1::get_cabinet_api(),
                                                  platform::Utf8ToWide(QDX_SETUP_REAL_PAYLOAD));
    EXPECT_TRUE(payload.has_value()) << "the payload cabinet could not be read";
    // The expectation above doesn't stop the test, so this return keeps value() from being called
    // on a failed result.
    if (!payload.has_value()) return files;
    for (auto& entry : payload.value()) {
        if (IsElf(entry.data)) files.push_back({platform::WideToUtf8(entry.name), std::move(entry.data)});
    }
    return files;
}

TEST(ShippedFiles, CarryNoDebugInformationAndTheirSignaturesVerify) {
    const platform::testing::TestMachineRoot root;
    const auto trusted = platform::MachinePath(platform::MachinePlace::TrustedRoots);
    fs::create_directories(trusted);
    fs::copy_file(fs::path(QDX_SIGNING_DIR) / "root-ca.pem", trusted / "build-root.pem");

    const auto files = ShippedElfFiles();
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.name);
    // The setup program, the installer, the UI host and the product's programs at least.
    for (const char* expected : {"QDXSetup", "install", "cv-inst-uihost", "Product\\payload\\bin\\qdx-demo"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " is not shipped";
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const auto sections = SectionNames(file.data);
        // Without this, a file whose sections can't be read would pass the loop below with nothing
        // checked.
        EXPECT_FALSE(sections.empty()) << "no section table read";
        // rfind from position 0 matches only a prefix: ".debug_info" gives 0 and fails, ".text"
        // gives npos and passes.
        for (const auto& section : sections) EXPECT_NE(section.rfind(".debug_", 0), 0u) << section;
        EXPECT_EQ(platform::trust::VerifyFileSignature(file.data, 0, 0, std::time(nullptr)).result, 0);
    }
}

}  // namespace
}  // namespace shipped_files_test

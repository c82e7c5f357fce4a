// zebpack: packs a folder into a signed resource archive.
//
//   zebpack --key <private.pem> --input <folder> --output <file.zeb>
//           [--version 2|3|4] [--store] [--bcj2-ext .so,.bin] [--dictionary <bytes>]
//
// Names inside the archive are the paths below the folder with "\" separators, in sorted order.

#include "platform/text/TextEncoding.h"
#include "tools/zebpack/ZebPacker.h"
#include "tools/zebpack/ZebSigner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "zebpack: %s\n", message.c_str());
    return 1;
}

bool ReadAll(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::set<std::string> SplitList(const std::string& text) {
    std::set<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) items.insert(item);
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyFile, inputDir, outputFile, bcj2List;
    zebpack::PackOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string number;
        if (arg == "--key") {
            if (!value(keyFile)) return Fail("--key needs a file");
        } else if (arg == "--input") {
            if (!value(inputDir)) return Fail("--input needs a folder");
        } else if (arg == "--output") {
            if (!value(outputFile)) return Fail("--output needs a file");
        } else if (arg == "--version") {
            if (!value(number)) return Fail("--version needs a number");
            options.version = static_cast<std::uint16_t>(std::stoul(number));
        } else if (arg == "--store") {
            options.compress = false;
        } else if (arg == "--bcj2-ext") {
            if (!value(bcj2List)) return Fail("--bcj2-ext needs a list");
        } else if (arg == "--dictionary") {
            if (!value(number)) return Fail("--dictionary needs a size");
            options.dictionarySize = static_cast<std::uint32_t>(std::stoul(number));
        } else {
            return Fail("unknown argument " + arg);
        }
    }
    if (keyFile.empty() || inputDir.empty() || outputFile.empty())
        return Fail("usage: zebpack --key <pem> --input <folder> --output <file.zeb> [options]");

    zebpack::ZebSigner signer;
    std::string error;
    if (!signer.LoadPrivateKey(keyFile, error)) return Fail(error);

    const std::set<std::string> bcj2Extensions = SplitList(bcj2List);
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(inputDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) paths.push_back(it->path());
    }
    if (ec) return Fail("cannot list " + inputDir + ": " + ec.message());
    std::sort(paths.begin(), paths.end());

    std::vector<zebpack::PackFile> files;
    for (const auto& path : paths) {
        zebpack::PackFile file;
        std::string name = fs::relative(path, inputDir).generic_string();
        std::replace(name.begin(), name.end(), '/', '\\');
        file.name = platform::Utf8ToWide(name);
        if (!ReadAll(path, file.data)) return Fail("cannot read " + path.string());
        file.bcj2 = options.version != 2 && bcj2Extensions.count(path.extension().string()) != 0;
        files.push_back(std::move(file));
    }

    std::vector<std::uint8_t> archive;
    if (!zebpack::ZebPacker::Pack({}, {}, files, options, signer, archive, error)) return Fail(error);

    const fs::path output(outputFile);
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        if (!out) return Fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, output, ec);
    if (ec) return Fail("cannot write " + outputFile + ": " + ec.message());
    std::printf("zebpack: %s: %zu files, %zu bytes\n", outputFile.c_str(), files.size(), archive.size());
    return 0;
}

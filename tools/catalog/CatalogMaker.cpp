/*
 * Turns a list of files into one signed catalog. Each file is read whole and becomes a member made
 * of its hash and bare file name; the members are formatted as one text, and SignContent signs
 * that text. An empty byte vector signals failure through all these steps, with the reason in the
 * error string. WriteCatalog stores the result through a temporary file, so a failed run leaves an
 * earlier catalog as it was.
 */
#include "tools/catalog/CatalogMaker.h"

#include "platform/trust/CatalogStore.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tools::catalog {
namespace {

using Store = platform::trust::CatalogStore;

bool ReadFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

std::vector<std::uint8_t> MakeCatalog(const std::vector<std::filesystem::path>& files,
                                      const tools::codesign::SigningIdentity& identity, std::string& error) {
    std::vector<Store::Member> members;
    for (const auto& file : files) {
        std::vector<std::uint8_t> bytes;
        if (!ReadFile(file, bytes)) {
            error = "cannot read " + file.string();
            return {};
        }
        // The directory is dropped, so files of the same name from different directories are
        // listed under equal names and differ only by hash.
        members.push_back({Store::MemberHash(bytes), file.filename().string()});
    }
    const auto content = Store::FormatContent(members);
    if (!content) {
        error = "a file name cannot be listed (control characters or empty)";
        return {};
    }
    const std::vector<std::uint8_t> text(content->begin(), content->end());
    return tools::codesign::SignContent(text, identity, error);
}

bool WriteCatalog(const std::filesystem::path& catalog, const std::vector<std::filesystem::path>& files,
                  const tools::codesign::SigningIdentity& identity, std::string& error) {
    const auto bytes = MakeCatalog(files, identity, error);
    if (bytes.empty()) return false;
    auto partial = catalog;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing writes out what is still buffered, so a full disk may show only now. The stream
        // is therefore tested after the close and before the rename.
        out.close();
        if (!out) {
            error = "cannot write " + partial.string();
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return false;
        }
    }
    std::error_code renameError;
    // The partial file lies in the same directory, so the rename stays on one file system and
    // replaces an existing catalog in one step.
    std::filesystem::rename(partial, catalog, renameError);
    if (renameError) {
        error = "cannot replace " + catalog.string() + ": " + renameError.message();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
    return true;
}

}  // namespace tools::catalog

#include "platform/appx/AppxBlockMap.h"

#include "AppxXml.h"

#include <openssl/evp.h>

#include <charconv>
#include <set>

namespace platform::appx {
namespace {

// Nothing, with the reason in `why` when the caller asked for it.
std::nullopt_t Refused(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    if (size < 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(size) - padding);
    return out;
}

std::optional<std::string> DigestOfMethod(const std::string& method) {
    if (method == "http://www.w3.org/2001/04/xmlenc#sha256") return "SHA256";
    if (method == "http://www.w3.org/2001/04/xmldsig-more#sha384") return "SHA384";
    if (method == "http://www.w3.org/2001/04/xmlenc#sha512") return "SHA512";
    return std::nullopt;
}

std::size_t DigestSize(const std::string& digestName) {
    return digestName == "SHA256" ? 32 : digestName == "SHA384" ? 48 : 64;
}

}  // namespace

const BlockMapFile* BlockMap::Find(std::string_view name) const {
    for (const BlockMapFile& file : files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

std::optional<BlockMap> ReadBlockMap(std::span<const std::uint8_t> document, std::string* why) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return Refused(why, "block map is not well-formed XML");
    const xml::Node* root = parsed.Root();
    if (xml::LocalName({root->name(), root->name_size()}) != "BlockMap") {
        return Refused(why, "block map root is not BlockMap");
    }
    BlockMap map;
    const auto digest = DigestOfMethod(xml::Attribute(root, "HashMethod").value_or(""));
    if (!digest) return Refused(why, "block map hash method unknown");
    map.digestName = *digest;
    std::set<std::string> seen;
    for (const xml::Node* node = xml::Child(root, "File"); node != nullptr; node = xml::Next(node, "File")) {
        BlockMapFile file;
        file.name = xml::Attribute(node, "Name").value_or("");
        for (char& c : file.name) {
            if (c == '\\') c = '/';
        }
        const std::string sizeText = xml::Attribute(node, "Size").value_or("");
        const auto [rest, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), file.size);
        if (file.name.empty() || sizeText.empty() || error != std::errc() ||
            rest != sizeText.data() + sizeText.size()) {
            return Refused(why, "block map file entry malformed");
        }
        for (const xml::Node* block = xml::Child(node, "Block"); block != nullptr; block = xml::Next(block, "Block")) {
            auto hash = DecodeBase64(xml::Attribute(block, "Hash").value_or(""));
            if (!hash || hash->size() != DigestSize(map.digestName)) {
                return Refused(why, "block map block digest malformed");
            }
            file.blocks.push_back(std::move(*hash));
        }
        if (file.blocks.size() != (file.size + kBlockSize - 1) / kBlockSize) {
            return Refused(why, "block map block count does not fit the file size of " + file.name);
        }
        if (!seen.insert(file.name).second) return Refused(why, "block map names a file twice");
        map.files.push_back(std::move(file));
    }
    return map;
}

bool IsContentTypesDocument(std::span<const std::uint8_t> document) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return false;
    const xml::Node* root = parsed.Root();
    return xml::LocalName({root->name(), root->name_size()}) == "Types";
}

}  // namespace platform::appx

/*
 * Turns XML bytes into a rapidxml tree and looks up elements in it by local name, so "a:File" and
 * "File" answer the same query. Parse has to succeed before the lookups; Child takes the first
 * match and Next carries on among its siblings.
 */
#include "AppxXml.h"

#include <algorithm>

namespace platform::appx::xml {

bool Document::Parse(std::span<const std::uint8_t> bytes) {
    std::size_t skip = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) skip = 3;  // UTF-8 mark
    // rapidxml stops at the first NUL, so without this check the text after one would be silently
    // dropped.
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) return false;
    // rapidxml parses in place and its nodes point into text_, so they are valid only until the
    // next Parse or the end of the Document.
    text_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    text_.push_back('\0');
    try {
        document_.clear();
        document_.parse<rapidxml::parse_default>(text_.data());
    } catch (const rapidxml::parse_error&) {
        return false;
    }
    return document_.first_node() != nullptr;
}

std::string_view LocalName(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

namespace {
bool IsNamed(const Node* node, std::string_view localName) {
    return node->type() == rapidxml::node_element &&
           LocalName(std::string_view(node->name(), node->name_size())) == localName;
}
}  // namespace

Node* Child(const Node* parent, std::string_view localName) {
    if (parent == nullptr) return nullptr;
    for (Node* node = parent->first_node(); node != nullptr; node = node->next_sibling()) {
        if (IsNamed(node, localName)) return node;
    }
    return nullptr;
}

Node* Next(const Node* sibling, std::string_view localName) {
    for (Node* node = sibling->next_sibling(); node != nullptr; node = node->next_sibling()) {
        if (IsNamed(node, localName)) return node;
    }
    return nullptr;
}

std::optional<std::string> Attribute(const Node* node, std::string_view localName) {
    if (node == nullptr) return std::nullopt;
    for (auto* attribute = node->first_attribute(); attribute != nullptr; attribute = attribute->next_attribute()) {
        const std::string_view name(attribute->name(), attribute->name_size());
        // Elements match under any prefix, attributes only without one: "x:Name" is not taken for
        // "Name".
        if (name.find(':') == std::string_view::npos && name == localName) {
            return std::string(attribute->value(), attribute->value_size());
        }
    }
    return std::nullopt;
}

// For an element, rapidxml's value is its first piece of text.
std::string Text(const Node* node) {
    if (node == nullptr) return {};
    return std::string(node->value(), node->value_size());
}

}  // namespace platform::appx::xml

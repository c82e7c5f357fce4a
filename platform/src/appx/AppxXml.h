#pragma once
// RapidXML helpers the package readers share: parsing a copy of a document and finding elements and attributes
// by local name, whatever namespace prefix the producer chose.

#include <rapidxml/rapidxml.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::appx::xml {

using Node = rapidxml::xml_node<char>;

class Document {
public:
    // False for anything that is not well-formed XML (a document with a NUL inside included).
    bool Parse(std::span<const std::uint8_t> bytes);
    Node* Root() const { return document_.first_node(); }

private:
    std::vector<char> text_;
    rapidxml::xml_document<char> document_;
};

std::string_view LocalName(std::string_view qualified);
Node* Child(const Node* parent, std::string_view localName);
Node* Next(const Node* sibling, std::string_view localName);
// Nothing when the attribute is missing.
std::optional<std::string> Attribute(const Node* node, std::string_view localName);
std::string Text(const Node* node);

}  // namespace platform::appx::xml

#pragma once

#include "platform/text/WideRapidXml.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// The script's XML front end: the bytes as wide text and a RapidXML document parsed in place over it. The
// document lives as long as the parser.
class XMLParser {
public:
    using Document = rapidxml::xml_document<wchar_t>;
    using Node = rapidxml::xml_node<wchar_t>;

    XMLParser() = default;
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // UTF-16LE after FF FE, else UTF-8 (after an optional EF BB BF); then parses. False with a log line on failure.
    bool ParseBuffer(const std::uint8_t* bytes, std::size_t count);
    bool RunXMLParse();

    const Document& GetDocument() const { return document_; }

    // Deeper element nesting than this is refused before parsing: the parser descends recursively.
    static constexpr std::size_t kMaximumNestingDepth = 512;

private:
    std::wstring text_;
    Document document_;
};

}  // namespace XMLUpdater::v3

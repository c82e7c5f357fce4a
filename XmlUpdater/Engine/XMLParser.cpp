/*
 * Turns the raw bytes of a script into wide text and then into a RapidXML tree that callers read
 * through GetDocument. ParseBuffer picks the encoding from the leading bytes, fills text_ and
 * hands over to RunXMLParse, which checks the nesting before the recursive parse. The tree points
 * into text_, so that string must stay unchanged while the document is in use.
 */
#include "XmlUpdater/Engine/XMLParser.h"

#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/text/TextEncoding.h"

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"XMLParser";

// An upper bound of the element nesting: every "<name" opens, every "</" and "/>" closes. Markup inside comments
// or CDATA can only raise the estimate, so a script that passes is never deeper than the bound.
bool NestingWithinBound(const std::wstring& text, std::size_t bound) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == L'<') {
            const wchar_t next = text[i + 1];
            if (next == L'/') {
                // Stops at zero, since a stray closing tag would wrap the unsigned count.
                if (depth > 0) --depth;
            } else if (next != L'!' && next != L'?') {
                // For "<a><b/></a>" the count runs 1, 2, 1, 0. With a bound of 512 the scan gives
                // up at the 513th open level.
                if (++depth > bound) return false;
            }
        } else if (text[i] == L'/' && text[i + 1] == L'>') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

}  // namespace

bool XMLParser::ParseBuffer(const std::uint8_t* bytes, std::size_t count) {
    // Refused before anything is cleared, so an earlier document survives a null buffer; the later
    // failures leave the document empty.
    if (bytes == nullptr) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::XMLParser::ParseBuffer", L"invalid input");
        return false;
    }
    // The old nodes point into text_, so they go before the text does.
    document_.clear();
    text_.clear();
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text_ = platform::Utf16LeBytesToWide(bytes + 2, count - 2);
    } else {
        if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            bytes += 3;
            count -= 3;
        }
        text_ = str_to_wstr(reinterpret_cast<const char*>(bytes), static_cast<std::ptrdiff_t>(count));
        if (text_.empty() || text_.front() == L'[') {
            XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::XMLParser::ParseBuffer",
                           L"Unable to convert XML to UTF-16: %s", text_.c_str());
            return false;
        }
    }
    return RunXMLParse();
}

bool XMLParser::RunXMLParse() {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::XMLParser::RunXMLParse";
    if (!NestingWithinBound(text_, kMaximumNestingDepth)) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to parse XML: %hs", "elements nested too deeply");
        return false;
    }
    // A byte-order mark that survived the conversion is no content.
    wchar_t* start = text_.data();
    if (!text_.empty() && text_.front() == 0xFEFF) ++start;
    try {
        // Parses in place: RapidXML writes terminators and expanded entities into text_ itself.
        document_.parse<0>(start);
    } catch (const rapidxml::parse_error& error) {
        // A throw midway can leave a partly built tree, which must not be readable afterwards.
        document_.clear();
        XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to parse XML: %hs", error.what());
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3

#pragma once

// RapidXML for wide text. Include this instead of <rapidxml/rapidxml.hpp> wherever xml_document<wchar_t> is used:
// every translation unit must see the same definitions below.
//
// The library classifies a character by its low byte alone (a lookup table of 256 entries), so a wide character
// above U+00FF took the class of an unrelated byte: U+0100 read as the end of the text, U+013C as '<', U+0122 as
// '"'. Here such a character is classified like the bytes 0x80-0xFF, which every table treats as an ordinary
// character of names, text and attribute values.
#include <rapidxml/rapidxml.hpp>

#include <cstdint>

namespace platform::wide_xml {

inline unsigned char TableIndex(wchar_t ch) noexcept {
    const auto code = static_cast<std::uint32_t>(ch);
    return code <= 0xFF ? static_cast<unsigned char>(code) : static_cast<unsigned char>(0xFF);
}

}  // namespace platform::wide_xml

namespace rapidxml {

#define PLATFORM_WIDE_XML_PREDICATE(Predicate, Table)                                                               \
    template <>                                                                                                     \
    inline unsigned char xml_document<wchar_t>::Predicate::test(wchar_t ch) {                                       \
        return internal::lookup_tables<0>::Table[platform::wide_xml::TableIndex(ch)];                               \
    }

PLATFORM_WIDE_XML_PREDICATE(whitespace_pred, lookup_whitespace)
PLATFORM_WIDE_XML_PREDICATE(node_name_pred, lookup_node_name)
PLATFORM_WIDE_XML_PREDICATE(attribute_name_pred, lookup_attribute_name)
PLATFORM_WIDE_XML_PREDICATE(text_pred, lookup_text)
PLATFORM_WIDE_XML_PREDICATE(text_pure_no_ws_pred, lookup_text_pure_no_ws)
PLATFORM_WIDE_XML_PREDICATE(text_pure_with_ws_pred, lookup_text_pure_with_ws)
#undef PLATFORM_WIDE_XML_PREDICATE

#define PLATFORM_WIDE_XML_VALUE_PREDICATE(Predicate, Quote, Table)                                                  \
    template <>                                                                                                     \
    template <>                                                                                                     \
    inline unsigned char xml_document<wchar_t>::Predicate<Quote>::test(wchar_t ch) {                                \
        return internal::lookup_tables<0>::Table[platform::wide_xml::TableIndex(ch)];                               \
    }

PLATFORM_WIDE_XML_VALUE_PREDICATE(attribute_value_pred, L'\'', lookup_attribute_data_1)
PLATFORM_WIDE_XML_VALUE_PREDICATE(attribute_value_pred, L'"', lookup_attribute_data_2)
PLATFORM_WIDE_XML_VALUE_PREDICATE(attribute_value_pure_pred, L'\'', lookup_attribute_data_1_pure)
PLATFORM_WIDE_XML_VALUE_PREDICATE(attribute_value_pure_pred, L'"', lookup_attribute_data_2_pure)
#undef PLATFORM_WIDE_XML_VALUE_PREDICATE

// A numeric character reference ("&#x100;") becomes that one character, not its UTF-8 bytes as characters. Every
// wide document here is parsed with the default flags.
template <>
template <>
inline void xml_document<wchar_t>::insert_coded_character<0>(wchar_t*& text, unsigned long code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        throw parse_error("invalid numeric character entity", text);
    }
    *text++ = static_cast<wchar_t>(code);
}

}  // namespace rapidxml

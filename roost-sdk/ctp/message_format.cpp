/*
 * Encodes and decodes the three texts of a settings message: the type text, the header and the
 * payload bytes packed two to a character. Outgoing bytes are gathered in a payload_writer and
 * packed by make_data_bstr. On the way in, bstr_bytes unpacks them, check_header and the size
 * checks compare the lengths, and the list readers split the payload. Packing rounds an odd byte
 * count up, so the header's data_size is what tells payload from padding. The check functions and
 * the list readers throw on bad input, while bstr_bytes, counted_text and write_pair_list return
 * false.
 */
#include "roost-sdk/ctp/message_format.h"

#include "platform/text/TextEncoding.h"
#include "platform/text/Utf16Units.h"

#include <array>
#include <limits>
#include <new>
#include <system_error>

namespace ctp::detail {
namespace {

// Indexed by the message_type value, so the order must follow the enum; slot 0 is empty because no
// type has id 0.
constexpr std::array<std::wstring_view, 24> type_names = {
    L"",
    L"framework.client.publish",
    L"framework.client.subscribe",
    L"framework.client.signal",
    L"framework.client.listen",
    L"framework.client.register_settings",
    L"framework.client.register_events",
    L"framework.client.unsubscribe",
    L"framework.client.get_setting",
    L"framework.client.set_setting",
    L"framework.module.subscribe",
    L"framework.module.listen",
    L"framework.module.unsubscribe",
    L"framework.response.invoke",
    L"framework.response.signal",
    L"framework.response.system_event",
    L"framework.response.setting_change",
    L"framework.console.invoke",
    L"framework.console.invoke.cancel",
    L"framework.console.print",
    L"framework.console.result",
    L"framework.console.allocate",
    L"framework.console.subscribe",
    L"framework.module.register_settings",
};

[[noreturn]] void fail(std::errc code) { throw std::system_error(std::make_error_code(code)); }

// Does no bounds check: the caller must have made sure that at + sizeof(T) bytes exist. The bytes
// 28 00 read as a 16-bit value give 0x28, or 40.
template <typename T>
T read_le(std::span<const std::uint8_t> data, std::size_t at) noexcept {
    T value = 0;
    // The inner cast widens the byte first, so that a 64-bit read can shift it by up to 56 bits.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(data[at + i]) << (8 * i));
    return value;
}

platform::UniqueBstr allocate(std::wstring_view text) { return platform::UniqueBstr::FromView(text); }

// One counted text at `at`; throws message_size when it runs past the end.
std::wstring read_counted(std::span<const std::uint8_t> payload, std::size_t& at) {
    // Needs at <= payload.size(), or the subtraction wraps; the readers keep this by moving at
    // only past bytes already checked.
    if (payload.size() - at < 2) fail(std::errc::message_size);
    const std::size_t count = read_le<std::uint16_t>(payload, at);
    at += 2;
    // The count is in units, so the bytes left are halved: 02 00 41 00 42 00 leaves 4 bytes for 2
    // units and passes, and at ends at 6.
    if ((payload.size() - at) / 2 < count) fail(std::errc::message_size);
    std::u16string units(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(read_le<std::uint16_t>(payload, at + 2 * i));
    at += 2 * count;
    return platform::Utf16ToWide(units);
}

}  // namespace

std::wstring_view message_type_name(std::uint16_t id) noexcept {
    return id < type_names.size() ? type_names[id] : std::wstring_view();
}

// Gives every UTF-16 unit its own wchar_t, so a character outside the basic plane takes two
// elements even where wchar_t has 32 bits.
std::wstring to_units(std::wstring_view text) {
    const std::u16string units = platform::WideToUtf16(text);
    return std::wstring(units.begin(), units.end());
}

std::wstring from_units(std::wstring_view units) {
    std::u16string narrow;
    narrow.reserve(units.size());
    for (wchar_t unit : units) narrow.push_back(static_cast<char16_t>(unit));
    return platform::Utf16ToWide(narrow);
}

platform::UniqueBstr make_type_bstr(std::uint16_t id, std::wstring_view topic) {
    std::wstring text(message_type_name(id));
    text += L':';
    text += to_units(topic.empty() ? empty_topic : topic);
    return allocate(text);
}

platform::UniqueBstr make_data_bstr(std::span<const std::uint8_t> bytes) {
    // Rounds up: 5 bytes need 3 characters, 2 of them full pairs and the last holding the fifth
    // byte alone.
    const std::size_t units = (bytes.size() + 1) / 2;
    // The allocation takes a 32-bit length, so a larger count is refused before the cast could cut
    // it short.
    if (units > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    platform::UniqueBstr text(platform::SysAllocStringLenForFill(static_cast<std::uint32_t>(units)));
    if (!text) throw std::bad_alloc();
    const std::size_t pairs = bytes.size() / 2;
    platform::Le16ToWide(bytes.data(), pairs, text.Get());
    // An odd count leaves the high byte of the last character 0.
    if (pairs < units) text.Get()[pairs] = static_cast<wchar_t>(bytes[2 * pairs]);
    return text;
}

// The result has an even length whatever was packed, so a padding byte may still be at its end;
// callers trim it with data_size.
bool bstr_bytes(std::wstring_view units, std::vector<std::uint8_t>& bytes) {
    bytes.resize(units.size() * 2);
    if (platform::WideToLe16(units.data(), units.size(), bytes.data())) return true;
    bytes.clear();
    return false;
}

platform::UniqueBstr make_header_bstr(const message_header& header) {
    payload_writer writer;
    writer.u64(header.header_size);
    writer.u64(header.data_size);
    writer.u64(header.time);
    writer.u64(header.request_id);
    writer.u16(header.version);
    writer.u16(header.type);
    // Four zero bytes fill the layout up to header_bytes: 4 * 8 + 2 * 2 + 4 = 40. check_header
    // does not read them.
    writer.u32(0);
    return make_data_bstr(writer.bytes());
}

// Low byte first, as read_le expects: 0x0102 is stored as 02 01. The wider writers follow the same
// order.
void payload_writer::u16(std::uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void payload_writer::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void payload_writer::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool payload_writer::counted_text(std::wstring_view text) {
    const std::u16string units = platform::WideToUtf16(text);
    // Measured after conversion, because the 16-bit count is of UTF-16 units, and before the first
    // write, so a refusal leaves the buffer as it was.
    if (units.size() > max_counted_units) return false;
    u16(static_cast<std::uint16_t>(units.size()));
    for (char16_t unit : units) u16(static_cast<std::uint16_t>(unit));
    return true;
}

bool write_pair_list(payload_writer& writer, std::span<const std::pair<std::wstring_view, std::wstring_view>> pairs) {
    // Pairs are collected apart and appended at the end, so a text refused in a later pair leaves
    // the caller's writer untouched.
    payload_writer local;
    for (const auto& [key, value] : pairs) {
        if (!local.counted_text(key) || !local.counted_text(value)) return false;
    }
    writer.raw(local.bytes());
    return true;
}

built_message build_message(std::uint16_t id, std::wstring_view topic, std::span<const std::uint8_t> payload,
                            std::uint64_t request_id, std::uint64_t time) {
    message_header header;
    // The exact byte count, not the rounded one: for 5 bytes the data text carries 6, and only
    // this field tells the receiver to drop the last.
    header.data_size = payload.size();
    header.time = time;
    header.request_id = request_id;
    header.type = id;
    return {make_type_bstr(id, topic), make_data_bstr(payload), make_header_bstr(header)};
}

std::wstring_view check_type(std::wstring_view type, std::wstring_view expected_name) {
    // The + 2 stands for the colon and at least one topic character; testing the size first also
    // keeps the index below in range. The colon test stops "framework.console.invoke" from
    // matching "framework.console.invoke.cancel".
    if (type.size() < expected_name.size() + 2 || type.substr(0, expected_name.size()) != expected_name ||
        type[expected_name.size()] != L':') {
        fail(std::errc::invalid_argument);
    }
    // The topic is a view into type, still in UTF-16 units, and lives no longer than the text
    // behind it.
    return type.substr(expected_name.size() + 1);
}

// Accepts data longer than the header, since a response carries its payload behind it. It checks
// header_size and version only: type and data_size are returned as received for the caller to
// compare.
message_header check_header(std::span<const std::uint8_t> data) {
    if (data.size() < header_bytes) fail(std::errc::invalid_argument);
    message_header header;
    header.header_size = read_le<std::uint64_t>(data, 0);
    header.data_size = read_le<std::uint64_t>(data, 8);
    header.time = read_le<std::uint64_t>(data, 16);
    header.request_id = read_le<std::uint64_t>(data, 24);
    header.version = read_le<std::uint16_t>(data, 32);
    header.type = read_le<std::uint16_t>(data, 34);
    if (header.header_size != header_bytes || header.version != header_version) fail(std::errc::invalid_argument);
    return header;
}

// Call check_header on the same data first: it ensures the 40 bytes that are subtracted here. A
// 5-byte payload must come in exactly 40 + 5 + 1 = 46 bytes, and the span returned covers the 5
// without the padding, borrowed from data.
std::span<const std::uint8_t> check_size(const message_header& header, std::span<const std::uint8_t> data) {
    // The data size is untrusted: compare without letting it wrap.
    if (header.data_size > data.size() || data.size() - header_bytes < header.data_size ||
        data.size() != header_bytes + header.data_size + (header.data_size % 2)) {
        fail(std::errc::message_size);
    }
    return data.subspan(header_bytes, static_cast<std::size_t>(header.data_size));
}

std::vector<text_pair> read_pair_list(std::span<const std::uint8_t> payload) {
    std::vector<text_pair> pairs;
    std::size_t at = 0;
    // Each read moves at forward or throws, so the loop ends. An empty payload gives an empty
    // list, a key with no value behind it throws message_size, and repeated keys are kept.
    while (at < payload.size()) {
        std::wstring key = read_counted(payload, at);
        std::wstring value = read_counted(payload, at);
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

std::vector<std::pair<std::wstring, std::uint32_t>> read_named_values(std::span<const std::uint8_t> payload) {
    std::vector<std::pair<std::wstring, std::uint32_t>> values;
    std::size_t at = 0;
    while (at < payload.size()) {
        std::wstring name = read_counted(payload, at);
        if (payload.size() - at < 4) fail(std::errc::message_size);
        const std::uint32_t value = read_le<std::uint32_t>(payload, at);
        at += 4;
        // The first value of a name wins. A repeated entry is still read in full, so that at
        // reaches the next one.
        bool seen = false;
        for (const auto& entry : values) seen = seen || entry.first == name;
        if (!seen) values.emplace_back(std::move(name), value);
    }
    return values;
}

platform::UniqueBstr make_response_data(std::uint16_t id, std::span<const std::uint8_t> payload,
                                        std::uint64_t request_id, std::uint64_t time) {
    // Same header layout as make_header_bstr, but with the payload in the same text. As the header
    // is 40 bytes, the payload starts on a whole character, the one at index 20.
    payload_writer writer;
    writer.u64(header_bytes);
    writer.u64(payload.size());
    writer.u64(time);
    writer.u64(request_id);
    writer.u16(header_version);
    writer.u16(id);
    writer.u32(0);
    writer.raw(payload);
    return make_data_bstr(writer.bytes());
}

decoded_request decode_request(std::wstring_view type, std::wstring_view data, std::wstring_view header) {
    decoded_request request;
    // Tries the client names, ids 1 to 9. The colon must follow directly, but unlike in check_type
    // the topic after it may be empty.
    for (std::uint16_t id = client_publish; id <= client_set_setting; ++id) {
        const std::wstring_view name = message_type_name(id);
        if (type.size() > name.size() && type.substr(0, name.size()) == name && type[name.size()] == L':') {
            request.type = id;
            request.topic = from_units(type.substr(name.size() + 1));
            break;
        }
    }
    // Type 0 still standing means that no name matched.
    if (request.type == 0) fail(std::errc::invalid_argument);
    std::vector<std::uint8_t> header_data;
    std::vector<std::uint8_t> payload_data;
    if (!bstr_bytes(header, header_data) || !bstr_bytes(data, payload_data)) fail(std::errc::invalid_argument);
    // The header travels in a text of its own here, so it must be exactly 40 bytes, where
    // check_header alone would let a longer one pass.
    if (header_data.size() != header_bytes) fail(std::errc::invalid_argument);
    request.header = check_header(header_data);
    // The type is sent twice, as a name and as a number, and both must agree.
    if (request.header.type != request.type) fail(std::errc::invalid_argument);
    // The first test keeps the sum from wrapping: a data_size of 2^64 - 1 is odd, so adding its
    // padding byte would give 0 and match an empty payload.
    if (request.header.data_size > payload_data.size() ||
        payload_data.size() != request.header.data_size + (request.header.data_size % 2)) {
        fail(std::errc::message_size);
    }
    // Cuts off the padding byte of an odd payload.
    payload_data.resize(static_cast<std::size_t>(request.header.data_size));
    request.payload = std::move(payload_data);
    return request;
}

}  // namespace ctp::detail

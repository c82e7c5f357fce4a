#pragma once

#include "platform/com/UniqueBstr.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The settings-service messages: a type text "name:topic", a data text carrying the payload bytes two to a
// character, and a 40-byte header text. Numbers are little-endian; texts inside payloads are counted UTF-16.
namespace ctp::detail {

enum message_type : std::uint16_t {
    client_publish = 1,
    client_subscribe = 2,
    client_signal = 3,
    client_listen = 4,
    client_register_settings = 5,
    client_register_events = 6,
    client_unsubscribe = 7,
    client_get_setting = 8,
    client_set_setting = 9,
    module_subscribe = 10,
    module_listen = 11,
    module_unsubscribe = 12,
    response_invoke = 13,
    response_signal = 14,
    response_system_event = 15,
    response_setting_change = 16,
    console_invoke = 17,
    console_invoke_cancel = 18,
    console_print = 19,
    console_result = 20,
    console_allocate = 21,
    console_subscribe = 22,
    module_register_settings = 23,
};

inline constexpr std::size_t header_bytes = 40;
inline constexpr std::uint16_t header_version = 1;
inline constexpr std::size_t max_counted_units = 65535;
inline constexpr std::wstring_view empty_topic = L"dummy";

// The name of a message type; empty for an id outside the table.
std::wstring_view message_type_name(std::uint16_t id) noexcept;

struct message_header {
    std::uint64_t header_size = header_bytes;
    std::uint64_t data_size = 0;
    std::uint64_t time = 0;
    std::uint64_t request_id = 0;
    std::uint16_t version = header_version;
    std::uint16_t type = 0;
};

// "name:topic" as UTF-16 units, "dummy" standing in for an empty topic. Throws std::bad_alloc.
platform::UniqueBstr make_type_bstr(std::uint16_t id, std::wstring_view topic);
// The 40 header bytes as 20 characters. Throws std::bad_alloc.
platform::UniqueBstr make_header_bstr(const message_header& header);
// Bytes two to a character, the second of a pair the high byte; an odd count leaves the last high byte 0.
platform::UniqueBstr make_data_bstr(std::span<const std::uint8_t> bytes);
// The bytes a text of UTF-16 units carries; false when a character does not fit 16 bits.
bool bstr_bytes(std::wstring_view units, std::vector<std::uint8_t>& bytes);
// A text of UTF-16 units (one per character) and back.
std::wstring to_units(std::wstring_view text);
std::wstring from_units(std::wstring_view units);

// Builds payloads. Counted texts longer than 65,535 UTF-16 units are refused.
class payload_writer {
public:
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // false (nothing written) when the text does not fit a count.
    bool counted_text(std::wstring_view text);
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// One whole message, as the client sends it and the service answers it.
struct built_message {
    platform::UniqueBstr type;
    platform::UniqueBstr data;
    platform::UniqueBstr header;
};
built_message build_message(std::uint16_t id, std::wstring_view topic, std::span<const std::uint8_t> payload,
                            std::uint64_t request_id, std::uint64_t time);

using text_pair = std::pair<std::wstring, std::wstring>;
// A pair list's bytes; false when a text does not fit a count.
bool write_pair_list(payload_writer& writer, std::span<const std::pair<std::wstring_view, std::wstring_view>> pairs);

// Inbound checks. Failures throw std::system_error: invalid_argument for the type and header, message_size for
// the size and for truncated list elements.
std::wstring_view check_type(std::wstring_view type, std::wstring_view expected_name);
message_header check_header(std::span<const std::uint8_t> data);
std::span<const std::uint8_t> check_size(const message_header& header, std::span<const std::uint8_t> data);
std::vector<text_pair> read_pair_list(std::span<const std::uint8_t> payload);
// A name seen before in the same list is skipped.
std::vector<std::pair<std::wstring, std::uint32_t>> read_named_values(std::span<const std::uint8_t> payload);

// The data text of a response message: header and payload together.
platform::UniqueBstr make_response_data(std::uint16_t id, std::span<const std::uint8_t> payload,
                                        std::uint64_t request_id, std::uint64_t time);

// A request as the service sees it.
struct decoded_request {
    std::uint16_t type = 0;
    std::wstring topic;
    message_header header;
    std::vector<std::uint8_t> payload;
};
// Throws std::system_error like the inbound checks; the type name must be one of the client request names.
decoded_request decode_request(std::wstring_view type, std::wstring_view data, std::wstring_view header);

}  // namespace ctp::detail

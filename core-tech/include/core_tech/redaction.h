#pragma once

#include <string>
#include <string_view>

namespace core_tech::v1 {

inline constexpr std::wstring_view redacted_text = L"[REDACTED]";

// Whether values of a setting of this name stay out of logs: its lower-cased name contains "cloudcfg.cache:" or
// "oobe".
bool is_sensitive_name(std::wstring_view name) noexcept;
// The value as a log line may show it: "[REDACTED]" for a sensitive name, else the value itself.
std::wstring_view loggable_value(std::wstring_view name, std::wstring_view value) noexcept;

// The URL as a log line may show it: the user information of its authority ("user:password@") becomes
// "[REDACTED]@" and everything else stays as written, so the line still names scheme, host, port, path and query
// and says that credentials were given. A text that does not read as a URL ("user:pw@host:port") loses everything
// before its last '@' after any "scheme://".
std::wstring loggable_url(std::wstring_view url);

// A proxy list as a log line may show it: each entry ("host:port", "scheme=host:port" or a URL, separated by ';'
// or blanks) with its user information hidden as loggable_url hides it.
std::wstring loggable_proxy_list(std::wstring_view proxies);

// A free text (a script's line, say) as a log line may show it: each URL in it, from its "scheme://" to the first
// blank or control character or the next URL's scheme, with its user information hidden as loggable_url hides it;
// everything else stays as written.
std::wstring loggable_text(std::wstring_view text);

// Whether loggable_text could change the text: only a text that holds both "://" and '@' can. Cheap enough for
// every log line, so that the work of loggable_text is done only for the few that may carry a secret.
bool may_hold_user_information(std::wstring_view text) noexcept;

}  // namespace core_tech::v1

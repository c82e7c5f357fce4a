/*
 * Names the numeric flags, option ids, schemes, ports, time-outs and error codes shared by the
 * HTTP client and its callers. Values are fixed by the Windows interface, so they must not be
 * renumbered. Several error codes are aliases of the XML engine's constants, which keeps both
 * sides comparing equal.
 */
#pragma once

#include "XmlUpdater/Download/HttpErrors.h"

#include <cstdint>

// The Windows HTTP numbers the REST client's callers see: flags, queries, options, schemes and errors keep their
// Windows values. The error numbers of a failed transfer are the XML engine's (XmlUpdater/Download/HttpErrors.h).
namespace Orlix::winhttp {

inline constexpr std::uint32_t kAccessTypeAutomaticProxy = 4;
inline constexpr std::uint32_t kFlagSecure = 0x00800000;

// Each modifier is a separate bit, so they can be combined with OR and tested with AND: Add with
// Replace gives 0xA0000000. Replace uses the top bit, which is why the type must stay unsigned.
inline constexpr std::uint32_t kAddReqFlagAddIfNew = 0x10000000;
inline constexpr std::uint32_t kAddReqFlagAdd = 0x20000000;
inline constexpr std::uint32_t kAddReqFlagCoalesceWithComma = 0x40000000;
inline constexpr std::uint32_t kAddReqFlagCoalesceWithSemicolon = 0x01000000;
inline constexpr std::uint32_t kAddReqFlagReplace = 0x80000000;

inline constexpr std::uint32_t kQueryContentLength = 5;
inline constexpr std::uint32_t kQueryStatusCode = 19;
inline constexpr std::uint32_t kQueryRawHeadersCrlf = 22;
inline constexpr std::uint32_t kQueryCustom = 0xFFFF;

// Ids, not bits: compare them for equality. Receive is 6, which as a mask would overlap resolve,
// 2.
inline constexpr std::uint32_t kOptionResolveTimeout = 2;
inline constexpr std::uint32_t kOptionConnectTimeout = 3;
inline constexpr std::uint32_t kOptionSendTimeout = 5;
inline constexpr std::uint32_t kOptionReceiveTimeout = 6;

inline constexpr std::uint32_t kAuthSchemeBasic = 1;
inline constexpr std::uint32_t kAuthTargetServer = 0;

inline constexpr std::uint32_t kSchemeHttp = 1;
inline constexpr std::uint32_t kSchemeHttps = 2;
// Ports are 16 bits wide, matching the port parameter of HttpTransaction::Connect.
inline constexpr std::uint16_t kDefaultHttpPort = 80;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

// The stack's default time-outs in milliseconds (0: no limit).
inline constexpr std::uint32_t kDefaultResolveTimeoutMs = 0;
// One minute to connect; sending and receiving get 30 seconds each.
inline constexpr std::uint32_t kDefaultConnectTimeoutMs = 60000;
inline constexpr std::uint32_t kDefaultSendTimeoutMs = 30000;
inline constexpr std::uint32_t kDefaultReceiveTimeoutMs = 30000;

// This and the next value are general Windows error codes; the ones written as 12009 and 12155 lie
// in the Windows HTTP range, so the two groups cannot collide.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = XMLUpdater::v3::kErrorInsufficientBuffer;
inline constexpr std::uint32_t kErrorInvalidOption = 12009;
inline constexpr std::uint32_t kErrorIncorrectHandleState = XMLUpdater::v3::kErrorWinHttpIncorrectHandleState;
inline constexpr std::uint32_t kErrorCannotConnect = XMLUpdater::v3::kErrorWinHttpCannotConnect;
inline constexpr std::uint32_t kErrorConnectionError = XMLUpdater::v3::kErrorWinHttpConnectionError;
inline constexpr std::uint32_t kErrorHeaderNotFound = XMLUpdater::v3::kErrorWinHttpHeaderNotFound;
inline constexpr std::uint32_t kErrorHeaderAlreadyExists = 12155;
inline constexpr std::uint32_t kErrorInvalidUrl = XMLUpdater::v3::kErrorWinHttpInvalidUrl;
inline constexpr std::uint32_t kErrorUnrecognizedScheme = XMLUpdater::v3::kErrorWinHttpUnrecognizedScheme;

}  // namespace Orlix::winhttp

#pragma once

namespace InstallCore {

// What an update-check request ends with; the installer reports any code but kUpdateOffered as a failure.
enum UpdateCheckResult : int {
    kUpdateOffered = 0,          // a release with at least one instruction script
    kNoUpdateOffered = 1,        // the service answered status 1, or named no instruction script
    kConnectionSetupFailed = 2,
    kSendReceiveFailed = 3,      // other than kSecureChannelFailed
    kHttpStatusNotOk = 4,
    kInvalidResponse = 5,        // not XML, or a required element or value is missing
    kServiceDeclined = 6,        // the service answered status -1
    kRequestNotServed = 7,       // another status, a missing request parameter, or the settings key failed
    kSecureChannelFailed = 8,    // TLS or certificate validation failed
};

}  // namespace InstallCore

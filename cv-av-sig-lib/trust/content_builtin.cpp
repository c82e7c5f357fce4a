/*
 * Holds the compiled-in signer table and turns it into the form the checks use. A constexpr array
 * keeps kind, digest width, hex digest and label for each row. builtin_cert_table converts the
 * rows to owned strings and bytes in array order, and builtin_content wraps one such table with
 * the built-in version and shares it for the life of the process.
 */
#include "cv-av-sig-lib/trust/content_builtin.h"

#include "cv-av-sig-lib/trust/content_build_digests.h"
#include "cv-av-sig-lib/trust/content_hex.h"

#include <array>
#include <string_view>

namespace ctp::trust {

namespace {

// The views point at text with static lifetime, so a row owns nothing and the array can be
// constexpr.
struct row {
    std::int32_t kind;
    // Kept apart from the hex so that a row without a digest still yields one of the right size.
    std::size_t width;        // digest bytes
    std::string_view digest;  // hex; empty when this build does not hold the certificate
    std::string_view description;
};

// The count is part of the type. A row beyond 56 doesn't compile, but a missing one leaves an
// empty row at the end, so change the count together with the rows. The numbers at the line ends
// count from one: the row marked 23 has index 22. The build_digests rows take their hex from a
// separate header, so those values are not edited here.
constexpr std::array<row, 56> rows{{
    {1, 20, {}, "Microsoft Code Signing PCA, expires 2012"},
    {1, 20, {}, "Microsoft Windows Verification PCA, expires Sun Mar 15 18:05:41 2016"},
    {1, 20, {}, "Microsoft Code Signing PCA, expires Sun Jan 25 19:32:32 2017"},
    {1, 32, {}, "Microsoft Windows PCA 2010, expires Sun Jul  6 16:50:23 2025"},
    {1, 20, {}, "Microsoft Code Signing PCA, expires Sun Apr 26 03:00:00 2012"},
    {1, 20, {}, "Microsoft Update Signing CA 1.1, expires Sun May  9 19:28:13 2021"},
    {1, 32, {}, "Microsoft Update Signing CA 2.1, expires Sun Jun 19 16:03:47 2027"},
    {1, 32, {}, "Microsoft Update Signing CA 2.2, expires Sun Jun 19 19:03:56 2027"},
    {1, 32, {}, "Microsoft Update Signing CA 2.3, expires Sun Jun 19 19:04:17 2027"},
    {1, 32, {}, "Microsoft Windows Phone Production PCA 2012, expires Sun Jul 24 18:33:56 2027"},
    {1, 32, {}, "Microsoft Windows Production PCA 2011, expires Sun Oct 19 14 : 51 : 42 2026"},
    {1, 20, {}, "Microsoft Code Signing PCA, expires Sun Aug 31 18 : 29 : 32 2020"},
    {1, 32, {}, "Microsoft Code Signing PCA 2010, expires Sun Jul  6 16 : 50 : 17 2025"},
    {1, 32, {}, "Microsoft Code Signing PCA 2011, expires Sun Jul  8 17 : 09 : 09 2026"},
    {1, 20, {}, "Microsoft Windows Verification PCA, expires Sun May  9 19 : 28 : 13 2021"},
    {2, 20, {}, "Microsoft Windows Hardware Compatibility PCA, expires Sun Jun  4 17 : 15 : 46 2020"},
    {1, 20, {}, "Microsoft Windows Verification Intermediate PCA, expires Sun Apr 26 03:00:00 2010"},
    {1, 32, {}, "Microsoft Marketplace Production CA 2011, expires Sun Nov 14 16:01:45 2021"},
    {1, 32, {}, "Microsoft MarketPlace PCA 2011, expires Sun Mar 28 14:19:39 2031"},
    {2, 32, {}, "Microsoft Windows Third Party Component CA 2012, expires 2027"},
    {2, 32, {}, "Microsoft Windows Third Party Component CA 2013, expires 2028"},
    {2, 32, {}, "Microsoft Windows Third Party Component CA 2014, expires 2029"},
    {0, 20, {}, "Corvane Code Signing 2009"},                            // 23
    {0, 20, {}, "Corvane Code Signing 2011"},                            // 24
    {0, 32, build_digests::root_ca, "Corvane Build Root CA"},            // 25
    {0, 20, {}, "Corvane Code Signing 2013"},                            // 26
    {0, 20, {}, "Corvane Code Signing 2014"},                            // 27
    {0, 32, build_digests::code_ca, "Corvane Build Code Signing CA"},    // 28
    {0, 48, {}, "Corvane Code Signing 2015 sha384"},                     // 29
    {0, 32, build_digests::maker, "Corvane Software"},                   // 30
    {0, 20, {}, "Corvane Code Signing 2016"},                            // 31
    {0, 32, build_digests::timestamping, "Corvane Build Timestamping"},  // 32
    {0, 32, {}, "Corvane Code Signing 2017"},                            // 33
    {0, 32, {}, "Corvane Code Signing 2018"},                            // 34
    {0, 32, {}, "Corvane Code Signing 2019"},                            // 35
    {0, 32, {}, "Corvane Code Signing 2020"},                            // 36
    {1, 32, {}, "Microsoft Development PCA 2014 expires 05/28/2029"},
    {0, 32, {}, "Corvane Code Signing 2021"},  // 38
    {0, 32, {}, "Corvane Code Signing 2022"},  // 39
    {0, 32, {}, "Corvane Code Signing 2023"},  // 40
    {1, 32, {}, "Windows UEFI CA 2023 sha2 cert expires 06/14/2035"},
    {0, 32, {}, "Corvane Code Signing 2024"},          // 42
    {0, 32, {}, "Corvane Code Signing 2025"},          // 43
    {3, 32, {}, "Corvane Driver Signing 2022"},        // 44
    {0, 32, {}, "Corvane Code Signing 2026"},          // 45
    {3, 32, {}, "Corvane Driver Signing 2024"},        // 46
    {0, 32, {}, "Corvane Code Signing 2027"},          // 47
    {1, 48, {}, "Microsoft Windows Code Signing PCA 2024 expires 06/24/2035"},
    {0, 32, {}, "Corvane Code Signing 2028"},          // 49
    {0, 32, {}, "Corvane Code Signing 2029"},          // 50
    {0, 32, {}, "Corvane Code Signing 2030"},          // 51
    {3, 32, {}, "Partner Publisher Signing 2023"},     // 52
    {3, 32, {}, "Partner Publisher Signing 2025"},     // 53
    {0, 32, {}, "Corvane Code Signing 2031"},          // 54
    {1, 48, {}, "Windows Production PCA 2023 expires 06/14/2035"},
    {1, 32, {}, "Microsoft Windows Production PCA 2026 RSA2048-SHA256 expires 08/05/2031"},
}};

}  // namespace

// Builds a new table on each call, so a caller may change its copy without touching the shared
// content.
std::vector<TrustCertEntry> builtin_cert_table() {
    std::vector<TrustCertEntry> table;
    // Reserves the full size once, so adding the rows causes no reallocation.
    table.reserve(rows.size());
    for (const row& r : rows) {
        // Copies the label into an owned string. The digest starts empty and is filled in next.
        TrustCertEntry entry{std::string(r.description), r.kind, {}};
        // Hex is decoded only when it has exactly two characters per digest byte: a width of 32
        // needs 64 characters, a width of 48 needs 96. Any other length, not just an empty one,
        // gives width zero bytes and no error, so a digest pasted in short goes unnoticed here.
        // Check the length against the width when editing a row.
        entry.digest = r.digest.size() == r.width * 2 ? hex_to_bytes(r.digest)
                                                       : std::vector<std::uint8_t>(r.width, 0);
        table.push_back(std::move(entry));
    }
    return table;
}

// Callers receive the same object each time, and the const content lets them read it together
// without a lock.
std::shared_ptr<const content> builtin_content() {
    // A function-local static is made on the first call, and the language guarantees that this
    // happens once even if several threads arrive together. Returning the pointer only adds a
    // reference.
    static const std::shared_ptr<const content> builtin =
        std::make_shared<const content>(content{builtin_content_version, builtin_cert_table()});
    return builtin;
}

}  // namespace ctp::trust

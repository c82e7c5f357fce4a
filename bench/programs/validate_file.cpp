// Validates one file as the trust check's library entry does and exits with the verdict: 0 when the file carries
// the maker's signature, 1 when it does not, 2 when it cannot be validated. The whole-process side of the
// validation benchmark.
#include "cv-av-sig-lib/trust/trust_validate.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: validate_file <file>\n", stderr);
        return 2;
    }
    const std::wstring path = platform::Utf8ToWide(argv[1]);
    ctp::trust::validate_request request;
    request.path = path;
    request.flags = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog |
                    ctp::trust::request_flags::use_cache;
    const auto verdict = ctp::trust::validate_lib(request);
    if (!verdict) return 2;
    return (*verdict & ctp::trust::flags::is_corvane) != 0 ? 0 : 1;
}

// scriptsign: appends the signature comment to an instruction script, or the signature line to a JavaScript file.
//
//   scriptsign [--format xml|js] --key <private.pem> --input <script> --output <signed script>
//   scriptsign --generate <private.pem>        (a fresh P-256 key, mode 0600)
//
// An instruction script (xml, the default) is signed byte for byte as it stands (line endings and byte-order mark
// included). A JavaScript file (js) is UTF-8 and stays so; what is signed is its Windows-1252 form, and a file with
// a character outside that code page (a byte-order mark among them) is refused.

#include "tools/scriptsign/ScriptSigner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "scriptsign: %s\n", message.c_str());
    return 1;
}

int Usage() {
    return Fail("usage: scriptsign [--format xml|js] --key <private.pem> --input <script> --output <signed script> | "
                "scriptsign --generate <private.pem>");
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyFile, inputFile, outputFile, generateFile, format = "xml";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--key") {
            keyFile = value;
        } else if (arg == "--input") {
            inputFile = value;
        } else if (arg == "--output") {
            outputFile = value;
        } else if (arg == "--format" && (value == "xml" || value == "js")) {
            format = value;
        } else if (arg == "--generate") {
            generateFile = value;
        } else {
            return Usage();
        }
    }

    std::string error;
    scriptsign::ScriptSigner signer;
    if (!generateFile.empty()) {
        if (!signer.Generate(error) || !signer.SavePrivateKey(generateFile, error)) return Fail(error);
        return 0;
    }
    if (keyFile.empty() || inputFile.empty() || outputFile.empty()) return Usage();
    if (!signer.LoadPrivateKey(keyFile, error)) return Fail(error);

    std::ifstream in(inputFile, std::ios::binary);
    if (!in) return Fail("cannot read " + inputFile);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("cannot read " + inputFile);

    const std::string signedScript =
        format == "js" ? signer.SignJavaScript(content, error) : signer.Sign(content, error);
    if (signedScript.empty()) return Fail(error);

    // Written beside the target and renamed, so a failed run never leaves half a script behind.
    const std::filesystem::path target(outputFile);
    std::filesystem::path temporary = target;
    temporary += ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(signedScript.data(), static_cast<std::streamsize>(signedScript.size()));
        out.close();
        if (!out) return Fail("cannot write " + temporary.string());
    }
    std::error_code renameError;
    std::filesystem::rename(temporary, target, renameError);
    if (renameError) return Fail("cannot write " + outputFile + ": " + renameError.message());
    return 0;
}

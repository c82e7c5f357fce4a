// The demo product's launcher: the program its users' shortcuts start, the shortcuts taken over from the maker's
// older product included. "/source:<place>" names the shortcut's place; the launcher says where it was opened from
// and opens the product's status view, the program bin/qdx-demo beside it, with that program's exit code.
#include "platform/process/Process.h"
#include "platform/process/ProcessInfo.h"
#include "product/src/LaunchRequest.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 64;
constexpr int kNoProduct = 2;
constexpr const char* kProductProgram = "bin/qdx-demo";

}  // namespace

int main(int argc, char** argv) {
    const std::optional<QdxDemo::LaunchRequest> request =
        QdxDemo::LaunchRequest::Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "usage: cv-launch [" << QdxDemo::LaunchRequest::kSourcePrefix << "<place>]\n";
        return kUsage;
    }
    std::error_code error;
    const std::filesystem::path self = platform::CurrentExecutablePath(error);
    if (error) {
        std::cerr << "cv-launch: cannot find the product's folder: " << error.message() << '\n';
        return kNoProduct;
    }
    const std::filesystem::path program = self.parent_path() / kProductProgram;
    if (const std::string line = request->OpenedFromLine(); !line.empty()) std::cout << line << std::endl;

    platform::ProcessOptions options;
    options.arguments = {"--status"};
    platform::Process product = platform::Process::Start(program, options, error);
    if (!product.IsValid()) {
        std::cerr << "cv-launch: cannot open the product (" << program.string() << "): " << error.message() << '\n';
        return kNoProduct;
    }
    const platform::ProcessWaitResult ended = product.Wait();
    if (ended.status != platform::ProcessWaitStatus::Finished) return kNoProduct;
    return ended.signal != 0 ? 128 + ended.signal : ended.exitCode;
}

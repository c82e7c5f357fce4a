// Test program answering like systemctl for the calls the service command makes. Every call appends its
// arguments, joined by '|', as one line to $QDX_TEST_SYSTEMCTL_LOG. Units and their active states come from
// $QDX_TEST_SYSTEMCTL_UNITS (lines "<unit> <state>"); a unit not listed is not loaded. With
// $QDX_TEST_SYSTEMCTL_OFFLINE set it answers as on a machine without systemd; $QDX_TEST_SYSTEMCTL_FAIL is the exit
// code of a start or stop of a listed unit (default 0). With $QDX_TEST_SYSTEMCTL_HANG set it writes a first line and
// then never ends, its output left open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string StateOf(const std::string& unit) {
    const char* units = std::getenv("QDX_TEST_SYSTEMCTL_UNITS");
    if (units == nullptr) return {};
    std::ifstream in(units);
    std::string name;
    std::string state;
    while (in >> name >> state) {
        if (name == unit) return state;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* logPath = std::getenv("QDX_TEST_SYSTEMCTL_LOG")) {
        if (std::FILE* log = std::fopen(logPath, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(log, "%s%s", i > 1 ? "|" : "", argv[i]);
            std::fprintf(log, "\n");
            std::fclose(log);
        }
    }
    if (std::getenv("QDX_TEST_SYSTEMCTL_HANG") != nullptr) {
        std::printf("LoadState=loaded\n");
        std::fflush(stdout);
        while (true) ::pause();
    }
    if (std::getenv("QDX_TEST_SYSTEMCTL_OFFLINE") != nullptr) {
        std::fprintf(stderr, "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
        return 1;
    }
    if (argc < 2) return 1;
    const std::string verb = argv[1];
    const std::string unit = argc > 2 ? argv[argc - 1] : std::string();
    const std::string state = StateOf(unit);
    if (verb == "show") {
        std::printf("LoadState=%s\nActiveState=%s\n", state.empty() ? "not-found" : "loaded",
                    state.empty() ? "inactive" : state.c_str());
        return 0;
    }
    if (verb == "start" || verb == "stop") {
        if (state.empty()) {
            std::fprintf(stderr, "Failed to %s %s: Unit %s not found.\n", verb.c_str(), unit.c_str(), unit.c_str());
            return 5;
        }
        const char* fail = std::getenv("QDX_TEST_SYSTEMCTL_FAIL");
        return fail == nullptr ? 0 : std::atoi(fail);
    }
    return 1;
}

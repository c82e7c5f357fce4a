// A test-hook library for the engine's tests. Its Initialize argument names a folder (answers='<folder>'); every
// call is appended to <folder>/log as "event|data", the answer to an event is the content of <folder>/<event>
// when that file exists, and a file <folder>/error_<event> makes the call report an error. A file
// <folder>/fail_init makes Initialize fail.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string g_folder;

bool Exists(const std::string& path) {
    std::ifstream file(path);
    return static_cast<bool>(file);
}

void Record(const std::string& line) {
    if (g_folder.empty()) return;
    std::ofstream log(g_folder + "/log", std::ios::app | std::ios::binary);
    log << line << '\n';
}

}  // namespace

extern "C" {

#ifndef QDX_HOOK_WITHOUT_DISPATCHER
__attribute__((visibility("default"))) void Dispatcher(const char* event, const char* data, std::int32_t* error,
                                                       char** answer) {
    Record(std::string(event) + "|" + (data == nullptr ? "<none>" : data));
    *error = Exists(g_folder + "/error_" + event) ? 1 : 0;
    std::ifstream file(g_folder + "/" + event, std::ios::binary);
    if (!file) return;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
#ifdef QDX_HOOK_WITHOUT_RELEASE
    // Nobody gives the answer back: it stays ours and lives until the next call.
    static std::string kept;
    kept = text;
    *answer = kept.data();
#else
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *answer = copy;
#endif
}
#endif

__attribute__((visibility("default"))) void Controller(const char* command, const char* argument,
                                                       std::int32_t* result, std::int32_t) {
    const std::string name = command;
    *result = 0;
    if (name == "Initialize") {
        const std::string text = argument == nullptr ? "" : argument;
        const std::string marker = "answers='";
        const std::size_t start = text.find(marker);
        if (start != std::string::npos) {
            const std::size_t end = text.find('\'', start + marker.size());
            g_folder = text.substr(start + marker.size(), end - start - marker.size());
        }
        Record("Initialize|" + text);
        if (Exists(g_folder + "/fail_init")) *result = 1;
    } else if (name == "Exit") {
        Record("Exit|");
    }
}

#ifndef QDX_HOOK_WITHOUT_RELEASE
__attribute__((visibility("default"))) void Release(char* answer) {
    Record("Release|");
    std::free(answer);
}
#endif

}  // extern "C"

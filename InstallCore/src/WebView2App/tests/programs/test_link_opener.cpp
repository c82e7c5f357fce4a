// Stands in for the desktop's link opener: appends each argument, one a line, to the file $QDX_LINK_OPENER_RECORD.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* record = std::getenv("QDX_LINK_OPENER_RECORD");
    if (record == nullptr) return 2;
    std::FILE* file = std::fopen(record, "a");
    if (file == nullptr) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
    std::fprintf(file, "--\n");
    std::fclose(file);
    return 0;
}

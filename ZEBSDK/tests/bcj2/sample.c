/* A small program whose image has calls, jumps and conditional branches for the BCJ2 known answers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned table[256];

static void make_table(void) {
    for (unsigned n = 0; n < 256; ++n) {
        unsigned c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

static unsigned crc32(const char* text, size_t length) {
    unsigned c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) c = table[(c ^ (unsigned char)text[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static int compare(const void* a, const void* b) {
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

static const char* classify(int value) {
    switch (value % 7) {
        case 0: return "zero";
        case 1: return "one";
        case 2: return "two";
        case 3: return "three";
        case 4: return "four";
        case 5: return "five";
        default: return "six";
    }
}

int main(int argc, char** argv) {
    make_table();
    qsort(argv + 1, (size_t)(argc > 1 ? argc - 1 : 0), sizeof(char*), compare);
    for (int i = 1; i < argc; ++i) {
        const unsigned sum = crc32(argv[i], strlen(argv[i]));
        printf("%08x %s %s\n", sum, classify((int)sum), argv[i]);
    }
    return argc > 1 ? EXIT_SUCCESS : EXIT_FAILURE;
}

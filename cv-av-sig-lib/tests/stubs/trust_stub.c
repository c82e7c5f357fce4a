/* A stand-in for the product's trust library. Answers what the test told it and records what it was asked. */
#include <stdint.h>
#include <string.h>

#ifndef STUB_INIT_RESULT
#define STUB_INIT_RESULT 0
#endif

#define STUB_EXPORT __attribute__((visibility("default")))

struct trust_request {
    uint32_t version;
    uint32_t reserved0;
    uint64_t flags;
    const uint16_t* path;
    uint32_t path_length;
    uint8_t reserved1[20];
};

struct trust_result {
    int32_t error;
    uint32_t padding;
    uint64_t flags;
};

/* Read and set by the test through the module's exports. */
STUB_EXPORT int32_t stub_answer_error = 0;
STUB_EXPORT uint64_t stub_answer_flags = 0;
STUB_EXPORT int stub_init_calls = 0;
STUB_EXPORT int stub_uninit_calls = 0;
STUB_EXPORT int stub_validate_calls = 0;
STUB_EXPORT struct trust_request stub_last_request;
STUB_EXPORT uint16_t stub_last_path[512];

STUB_EXPORT int32_t crv_trust_init(void) {
    ++stub_init_calls;
    return STUB_INIT_RESULT;
}

#ifndef STUB_NO_UNINIT
STUB_EXPORT void crv_trust_uninit(void) { ++stub_uninit_calls; }
#endif

STUB_EXPORT struct trust_result crv_trust_validate(const struct trust_request* request) {
    __atomic_add_fetch(&stub_validate_calls, 1, __ATOMIC_SEQ_CST);
    stub_last_request = *request;
    uint32_t length = request->path_length < 512 ? request->path_length : 512;
    memcpy(stub_last_path, request->path, length * sizeof(uint16_t));
    struct trust_result result = {stub_answer_error, 0xFFFFFFFFu, stub_answer_flags};
    return result;
}

// Values built through Duktape's API (texts with NULs, lone surrogates and stray bytes, NaN, -0, nested objects and
// arrays, functions) cross to a VARIANT, to a script value, back to a VARIANT and into the engine again. No script
// text runs. Texts, integers and booleans must survive; a script object must come back as the same object.
#include "DuktapeHeap.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/ScriptVariableVariantHelpers.h"
#include "platform/com/UniqueVariant.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace duktape_value_conversion_fuzz {
namespace {

using platform::duktape::DuktapeHeap;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    bool Done() const { return at >= size; }
};

constexpr int kMaxDepth = 4;

duk_ret_t Nothing(duk_context*) { return 0; }

// Runs inside a protected call: only Duktape calls and plain locals.
void Build(duk_context* ctx, Input& in, int depth) {
    switch (in.Byte() % 11) {
    case 0: {
        char bytes[64];
        const std::size_t length = in.Byte() % sizeof bytes;
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(in.Byte());
        duk_push_lstring(ctx, bytes, length);
        break;
    }
    case 1: {
        // UTF-16 units, surrogates included, in Duktape's own encoding.
        char bytes[16 * 3];
        const std::size_t units = in.Byte() % 16;
        for (std::size_t i = 0; i < units; ++i) {
            const unsigned unit = static_cast<unsigned>(in.Byte()) << 8 | in.Byte();
            bytes[i * 3] = static_cast<char>(0xE0 | (unit >> 12));
            bytes[i * 3 + 1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            bytes[i * 3 + 2] = static_cast<char>(0x80 | (unit & 0x3F));
        }
        duk_push_lstring(ctx, bytes, units * 3);
        break;
    }
    case 2: duk_push_nan(ctx); break;
    case 3: duk_push_number(ctx, -0.0); break;
    case 4: {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | in.Byte();
        duk_push_int(ctx, static_cast<duk_int_t>(static_cast<std::int32_t>(bits)));
        break;
    }
    case 5: {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | in.Byte();
        double number = 0;
        std::memcpy(&number, &bits, sizeof number);
        duk_push_number(ctx, number);
        break;
    }
    case 6: duk_push_boolean(ctx, in.Byte() & 1); break;
    case 7:
        if (in.Byte() & 1) {
            duk_push_null(ctx);
        } else {
            duk_push_undefined(ctx);
        }
        break;
    case 8: {
        duk_push_object(ctx);
        const int properties = depth < kMaxDepth ? in.Byte() % 4 : 0;
        for (int i = 0; i < properties && !in.Done(); ++i) {
            char key[2] = {static_cast<char>('a' + in.Byte() % 26), '\0'};
            Build(ctx, in, depth + 1);
            duk_put_prop_string(ctx, -2, key);
        }
        break;
    }
    case 9: {
        duk_push_array(ctx);
        const int elements = depth < kMaxDepth ? in.Byte() % 4 : 0;
        for (int i = 0; i < elements && !in.Done(); ++i) {
            Build(ctx, in, depth + 1);
            duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
        }
        break;
    }
    default: duk_push_c_function(ctx, &Nothing, 0); break;
    }
}

void Check(bool condition) {
    if (!condition) std::abort();
}

bool SameText(platform::BSTR a, platform::BSTR b) {
    const std::uint32_t length = platform::SysStringLen(a);
    return length == platform::SysStringLen(b) && std::wmemcmp(a, b, length) == 0;
}

}  // namespace
}  // namespace duktape_value_conversion_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace duktape_value_conversion_fuzz;
    using namespace Corvane::Script;
    static const std::shared_ptr<DuktapeHeap> heap = std::make_shared<DuktapeHeap>();
    duk_context* ctx = heap->Context();
    const duk_idx_t base = duk_get_top(ctx);
    Input in{data, size};
    auto build = [&in](duk_context* c) -> duk_ret_t {
        Build(c, in, 0);
        return 1;
    };
    if (heap->Protected(0, 1, build)) {
        platform::UniqueVariant first;
        Check(heap->ToVariant(-1, first.Put()) == platform::S_OK);
        ScriptVariable value;
        VariantToScriptVariable(first.Get(), value);
        platform::UniqueVariant second;
        ScriptVariableToVariant(value, *second.Put());
        Check(heap->PushVariant(second.Get()));
        platform::UniqueVariant third;
        Check(heap->ToVariant(-1, third.Put()) == platform::S_OK);
        switch (first.Get().vt) {
        case platform::VT_BSTR: Check(SameText(first.Get().bstrVal, third.Get().bstrVal)); break;
        case platform::VT_I4: Check(third.Get().vt == platform::VT_INT || third.Get().vt == platform::VT_I4);
            Check(third.Get().lVal == first.Get().lVal);
            break;
        case platform::VT_BOOL: Check(third.Get().boolVal == first.Get().boolVal); break;
        case platform::VT_DISPATCH: Check(duk_strict_equals(ctx, -1, -2) != 0); break;
        default: Check(third.Get().vt == platform::VT_EMPTY); break;
        }
    }
    duk_set_top(ctx, base);
    if (data != nullptr && size > 0 && data[0] == 0xFF) duk_gc(ctx, 0);
    return 0;
}

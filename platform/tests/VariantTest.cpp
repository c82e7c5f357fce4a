/*
 * Checks who owns the text or interface in a VARIANT after VariantClear, VariantCopy and the
 * UniqueVariant wrapper. Text is judged by pointer and content, interfaces by the reference count
 * of an object on the stack, and plain numbers by their bits. The tests fill the type and the
 * value by hand; the two must match, because the type decides which member is freed or copied.
 */
#include "platform/com/IDispatch.h"
#include "platform/com/UniqueBstr.h"
#include "platform/com/UniqueVariant.h"
#include "platform/com/Variant.h"

#include <gtest/gtest.h>

#include <atomic>

namespace variant_test {
namespace {

using namespace platform;

// Counts references so the tests can see what clear and copy do to an interface.
class CountingObject final : public IDispatch {
public:
    // Hands out no interface and takes no reference, so only AddRef and Release move the count.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references; }
    // Only counts and never deletes, since the tests keep the object on the stack and read the
    // count afterwards.
    std::uint32_t Release() override { return --references; }
    HRESULT GetTypeInfoCount(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, wchar_t**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, std::uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   std::uint32_t*) override {
        return E_NOTIMPL;
    }

    // Starts at 1 for the test's own reference, so a test that balances its references ends at 1.
    std::atomic<std::uint32_t> references{1};
};

TEST(Variant, StartsEmpty) {
    VARIANT value;
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(value.ullVal, 0u);
}

TEST(Variant, ClearFreesTextAndLeavesEmpty) {
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(L"text");
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // The pointer is emptied along with the type, so no dangling text stays behind.
    EXPECT_EQ(value.bstrVal, nullptr);
}

TEST(Variant, ClearReleasesInterfaces) {
    CountingObject object;
    VARIANT asDispatch;
    asDispatch.vt = VT_DISPATCH;
    asDispatch.pdispVal = &object;
    // Storing a raw pointer does not count. Each VARIANT gets its reference by hand here, which
    // takes the count from 1 to 3 before the two clears bring it back.
    object.AddRef();
    VARIANT asUnknown;
    asUnknown.vt = VT_UNKNOWN;
    asUnknown.punkVal = &object;
    object.AddRef();
    EXPECT_EQ(VariantClear(&asDispatch), S_OK);
    EXPECT_EQ(VariantClear(&asUnknown), S_OK);
    EXPECT_EQ(object.references.load(), 1u);
}

TEST(Variant, ClearRefusesUnknownTypesAndNull) {
    VARIANT value;
    value.vt = 0x7777;
    value.lVal = 5;
    EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
    // The type is kept on refusal, so a failed clear cannot be mistaken for an emptied value.
    EXPECT_EQ(value.vt, 0x7777);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyOfTextIsDeepAndKeepsEmbeddedNuls) {
    VARIANT source;
    source.vt = VT_BSTR;
    // The length is given because SysAllocString would stop at the first NUL.
    source.bstrVal = SysAllocStringLen(L"a\0b", 3);
    VARIANT target;
    target.vt = VT_BSTR;
    target.bstrVal = SysAllocString(L"previous");  // freed by the copy
    ASSERT_EQ(VariantCopy(&target, &source), S_OK);
    EXPECT_EQ(target.vt, VT_BSTR);
    // Two separate texts, so clearing both at the end frees each of them once.
    EXPECT_NE(target.bstrVal, source.bstrVal);
    EXPECT_EQ(std::wstring_view(target.bstrVal, SysStringLen(target.bstrVal)), std::wstring_view(L"a\0b", 3));
    VariantClear(&source);
    VariantClear(&target);
}

TEST(Variant, CopyOfInterfaceAddsAReference) {
    CountingObject object;
    VARIANT source;
    // The source borrows the test's reference without adding one, which is why it is not cleared
    // at the end.
    source.vt = VT_DISPATCH;
    source.pdispVal = &object;
    VARIANT target;
    ASSERT_EQ(VariantCopy(&target, &source), S_OK);
    EXPECT_EQ(object.references.load(), 2u);
    VariantClear(&target);
    EXPECT_EQ(object.references.load(), 1u);
}

struct NumberCase {
    const char* name;
    VARTYPE type;
    // The value as all eight bytes of the union, whatever the type, so a copy that took only the
    // low half would show in the UI8 and R8 cases. The R8 bits are 1.0.
    std::uint64_t bits;
};
class VariantNumberCopy : public ::testing::TestWithParam<NumberCase> {};

TEST_P(VariantNumberCopy, CopiesTheValueUnchanged) {
    VARIANT source;
    source.vt = GetParam().type;
    source.ullVal = GetParam().bits;
    VARIANT target;
    ASSERT_EQ(VariantCopy(&target, &source), S_OK);
    EXPECT_EQ(target.vt, GetParam().type);
    EXPECT_EQ(target.ullVal, GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Types, VariantNumberCopy,
                         ::testing::Values(NumberCase{"I2", VT_I2, 0xFFFF}, NumberCase{"I4", VT_I4, 0x80000000u},
                                           NumberCase{"Int", VT_INT, 7}, NumberCase{"Bool", VT_BOOL, 0xFFFF},
                                           NumberCase{"UI8", VT_UI8, 0xFFFFFFFFFFFFFFFFull},
                                           NumberCase{"R8", VT_R8, 0x3FF0000000000000ull},
                                           NumberCase{"Empty", VT_EMPTY, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Variant, CopyRefusesUnknownSourceType) {
    VARIANT source;
    source.vt = 0x4000;
    VARIANT target;
    target.vt = VT_I4;
    EXPECT_EQ(VariantCopy(&target, &source), DISP_E_BADVARTYPE);
    // The target keeps its type, so a source that cannot be copied does not cost the target its
    // old value.
    EXPECT_EQ(target.vt, VT_I4);
}

TEST(UniqueVariant, ClearsOnResetAndHandsOutOnRelease) {
    CountingObject object;
    {
        UniqueVariant held;
        // The caller fills the slot directly, and the wrapper owns the result: leaving the block
        // must give back the reference added below.
        VARIANT* slot = held.Put();
        slot->vt = VT_UNKNOWN;
        slot->punkVal = &object;
        object.AddRef();
    }
    EXPECT_EQ(object.references.load(), 1u);
    UniqueVariant text;
    VARIANT* slot = text.Put();
    slot->vt = VT_BSTR;
    slot->bstrVal = SysAllocString(L"x");
    // Ownership moves to the caller. The wrapper is left empty and frees nothing later, so the
    // released value has to be cleared by hand.
    VARIANT released = text.Release();
    EXPECT_EQ(text.Get().vt, VT_EMPTY);
    EXPECT_EQ(released.vt, VT_BSTR);
    EXPECT_EQ(VariantClear(&released), S_OK);
}

}  // namespace
}  // namespace variant_test

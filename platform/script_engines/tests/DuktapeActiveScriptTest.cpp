/*
 * Drives a script engine through its Active Scripting interfaces and checks what crosses between
 * script and native code: numbers, texts, objects, errors and references. The fixture gives a
 * fresh engine a recording site and a native object, both owned by the test, and leaves it
 * unstarted. A typical test starts the engine, parses a few script functions and calls them
 * through the global dispatch. Teardown closes the engine and expects both reference counts back
 * at 1, so a leaked reference fails whichever test caused it. The last two tests need no engine
 * fixture: they check how classes and ProgIDs are looked up, using registrations that outlive a
 * single call and so have to be restored.
 */
#include "platform/com/ComPtr.h"
#include "platform/com/UniqueVariant.h"
#include "platform/script_engines/ActiveScript.h"
#include "platform/script_engines/ScriptEngineClasses.h"
#include "platform/testing/ScopedUserLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace duktape_active_script_test {
namespace {

using namespace platform;

// A site that keeps what the engine reports.
class RecordingSite final : public IActiveScriptSite {
public:
    // One reported error, copied out so that it outlives the engine's error object. The line means
    // something only when positioned is true; otherwise it may just be the initial 0.
    struct Error {
        std::wstring description;
        bool positioned = false;
        std::uint32_t line = 0;
        std::wstring lineText;
    };

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IActiveScriptSite) {
            *object = static_cast<IActiveScriptSite*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Counts without ever deleting: the site is a member of the fixture, so the count serves
    // purely as evidence of who still holds it.
    std::uint32_t AddRef() override { return ++references; }
    std::uint32_t Release() override { return --references; }
    HRESULT GetLCID(LCID*) override { return E_NOTIMPL; }
    HRESULT GetItemInfo(const wchar_t*, std::uint32_t, IUnknown**, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    HRESULT OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    HRESULT OnStateChange(SCRIPTSTATE) override { return S_OK; }
    // Runs inside the engine's call, so the tests look at the errors list after that call has
    // returned.
    HRESULT OnScriptError(IActiveScriptError* error) override {
        Error entry;
        EXCEPINFO info;
        error->GetExceptionInfo(&info);
        entry.description.assign(info.bstrDescription, SysStringLen(info.bstrDescription));
        // The caller of GetExceptionInfo owns the strings it fills in, so they are freed here once
        // the description has been copied.
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrSource);
        std::uint32_t context = 0;
        std::int32_t column = 0;
        // A failure here is a valid outcome, not a test error: it is how an error without a
        // position is told apart.
        entry.positioned = Succeeded(error->GetSourcePosition(&context, &entry.line, &column));
        BSTR text = nullptr;
        error->GetSourceLineText(&text);
        entry.lineText.assign(text, SysStringLen(text));
        SysFreeString(text);
        errors.push_back(entry);
        return S_OK;
    }
    HRESULT OnEnterScript() override { return S_OK; }
    HRESULT OnLeaveScript() override { return S_OK; }

    // Starts at 1 for the test's own hold, so 1 is also the value expected once the engine has let
    // go.
    std::uint32_t references = 1;
    std::vector<Error> errors;
};

// A native object: any name resolves; "Echo" returns its argument, "Add" sums two integers, "Fail" fails,
// "Call" calls back into the script object it is given. Every call's arguments are kept.
class NativeObject final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references; }
    std::uint32_t Release() override { return --references; }
    HRESULT GetTypeInfoCount(std::uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Adds an entry on each lookup, even for a name seen before, and returns its position plus
    // one. The first name gets 1, so 0, the id of a default member in COM, is never handed out.
    HRESULT GetIDsOfNames(REFIID, wchar_t** names, std::uint32_t, LCID, DISPID* ids) override {
        names_.push_back(names[0]);
        ids[0] = static_cast<DISPID>(names_.size());
        return S_OK;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   std::uint32_t*) override {
        // Undoes the plus one of GetIDsOfNames; at() throws for an id that was not handed out,
        // including 0, which wraps to a huge index.
        const std::wstring name = names_.at(static_cast<std::size_t>(id) - 1);
        // Recorded before the name is acted on, so a call that fails is listed too.
        calls.push_back(name);
        lastArguments.clear();
        // COM passes arguments last to first, so walking down from cArgs restores script order:
        // for Add(40, 2), rgvarg holds 2 then 40, and lastArguments ends up as 40, 2.
        for (std::uint32_t i = params->cArgs; i > 0; --i) {
            UniqueVariant copy;
            VariantCopy(copy.Put(), &params->rgvarg[i - 1]);
            lastArguments.push_back(std::move(copy));
        }
        if (name == L"Fail") return E_FAIL;
        if (name == L"Echo" && params->cArgs == 1) return VariantCopy(result, &params->rgvarg[0]);
        // Reads lVal without looking at the type, so this works only for arguments that cross as
        // VT_I4, as small whole numbers do.
        if (name == L"Add" && params->cArgs == 2) {
            result->vt = VT_I4;
            result->lVal = params->rgvarg[1].lVal + params->rgvarg[0].lVal;
            return S_OK;
        }
        // Looks up the member "again" on the script object and invokes it without arguments, which
        // puts a native frame between two script frames.
        if (name == L"Call" && params->cArgs == 1 && params->rgvarg[0].vt == VT_DISPATCH) {
            IDispatch* target = params->rgvarg[0].pdispVal;
            wchar_t method[] = L"again";
            wchar_t* methods[] = {method};
            DISPID member = 0;
            if (Failed(target->GetIDsOfNames(IID{}, methods, 1, 0, &member))) return E_FAIL;
            DISPPARAMS none;
            // The inner result code is passed on unchanged, so a failure deep in a recursion fails
            // each native call above it.
            return target->Invoke(member, IID{}, 0, DISPATCH_METHOD, &none, result, nullptr, nullptr);
        }
        // Other names succeed and leave the result as the caller set it; property writes such as
        // kept.Value = 'v' end here.
        return S_OK;
    }

    std::uint32_t references = 1;
    std::vector<std::wstring> calls;
    std::vector<UniqueVariant> lastArguments;

private:
    // The entry at index i belongs to id i + 1; entries are never removed, so an id stays valid
    // for the object's lifetime.
    std::vector<std::wstring> names_;
};

// Sets a text argument that frees itself.
void SetText(UniqueVariant& value, const wchar_t* text) {
    VARIANT* out = value.Put();
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(text);
}

// Each test gets its own engine, site and native object, so counts, errors and recorded calls
// start from nothing.
class DuktapeEngineTest : public ::testing::Test {
protected:
    // Stops before starting the engine, because some tests check what happens to text parsed
    // earlier; the others set the started state themselves.
    void SetUp() override {
        ASSERT_EQ(CreateScriptEngine(CLSID_ChakraActiveScript, IID_IActiveScript, engine_.PutVoid()), S_OK);
        ASSERT_EQ(engine_->SetScriptSite(&site_), S_OK);
        ASSERT_EQ(engine_->QueryInterface(IID_IActiveScriptParse32, parser_.PutVoid()), S_OK);
        ASSERT_EQ(parser_->InitNew(), S_OK);
    }
    // The order matters: the parser interface goes first, Close makes the engine drop what it
    // holds, and the counts are read last. The null check covers a SetUp that failed before
    // creating the engine.
    void TearDown() override {
        parser_.Reset();
        if (engine_) engine_->Close();
        engine_.Reset();
        EXPECT_EQ(site_.references, 1u);
        EXPECT_EQ(native_.references, 1u);
    }
    // Passes no EXCEPINFO, so a failure shows in the returned code and in the errors the site
    // recorded.
    HRESULT Parse(const wchar_t* text) {
        return parser_->ParseScriptText(text, L"", nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE, nullptr, nullptr);
    }
    ComPtr<IDispatch> Global() {
        ComPtr<IDispatch> global;
        EXPECT_EQ(engine_->GetScriptDispatch(nullptr, global.Put()), S_OK);
        return global;
    }
    // Calls a global function with the arguments (given first to last).
    HRESULT Call(const wchar_t* name, std::vector<VARIANT> arguments, VARIANT* result) {
        ComPtr<IDispatch> global = Global();
        std::wstring text(name);
        wchar_t* names[] = {text.data()};
        DISPID id = 0;
        HRESULT hr = global->GetIDsOfNames(IID{}, names, 1, 0, &id);
        // An unknown name ends the call here with the lookup's own code, which is how tests see
        // that a script global does not exist.
        if (Failed(hr)) return hr;
        // Reverses into COM's order, so {a, b} is sent as {b, a}. The variants are copied bit by
        // bit, and their strings and objects still belong to the caller.
        std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS params;
        params.rgvarg = reversed.empty() ? nullptr : reversed.data();
        params.cArgs = static_cast<std::uint32_t>(reversed.size());
        return global->Invoke(id, IID{}, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }
    // Lends native_ without an AddRef, so the returned variant must not be cleared: that would
    // release a reference nobody took.
    VARIANT Native() {
        VARIANT value;
        value.vt = VT_DISPATCH;
        value.pdispVal = &native_;
        return value;
    }

    // Declared before the engine pointers, and therefore destroyed after them, so the engine never
    // outlives the site and object it may still refer to.
    RecordingSite site_;
    NativeObject native_;
    ComPtr<IActiveScript> engine_;
    ComPtr<IActiveScriptParse32> parser_;
};

// Text parsed before the start is held back and then run in order: the second text pushes onto an
// array that the first one creates.
TEST_F(DuktapeEngineTest, TextRunsOnceTheEngineStartsAndAtOnceAfterwards) {
    ASSERT_EQ(Parse(L"var order = ['first'];"), S_OK);
    ASSERT_EQ(Parse(L"order.push('second'); function count() { return order.length; }"), S_OK);
    UniqueVariant result;
    // The function does not exist yet, because the text that declares it has not run.
    EXPECT_EQ(Call(L"count", {}, result.Put()), DISP_E_UNKNOWNNAME);
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    ASSERT_EQ(Call(L"count", {}, result.Put()), S_OK);
    EXPECT_EQ(result.Get().vt, VT_I4);
    EXPECT_EQ(result.Get().lVal, 2);
    // Once started, the text runs within the parse call itself, so the next count is already 3.
    ASSERT_EQ(Parse(L"order.push('third');"), S_OK);
    ASSERT_EQ(Call(L"count", {}, result.Put()), S_OK);
    EXPECT_EQ(result.Get().lVal, 3);
}

// The text is compiled when it is parsed, so the syntax error shows although the engine has not
// been started.
TEST_F(DuktapeEngineTest, ASyntaxErrorFailsTheParseAndReachesTheSite) {
    EXPECT_EQ(Parse(L"var ok = 1;\nfunction ("), OLESCRIPT_E_SYNTAX);
    ASSERT_EQ(site_.errors.size(), 1u);
    EXPECT_NE(site_.errors[0].description.find(L"function name required"), std::wstring::npos)
        << site_.errors[0].description;
    EXPECT_TRUE(site_.errors[0].positioned);
    // Lines count from zero: the faulty "function (" stands on the second line, hence 1.
    EXPECT_EQ(site_.errors[0].line, 1u);
    // Nothing of the failed text runs when the engine starts.
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    UniqueVariant ok;
    // The valid first statement of the rejected text must not have run either, so its variable is
    // unknown.
    EXPECT_EQ(Call(L"ok", {}, ok.Put()), DISP_E_UNKNOWNNAME);
    // The engine takes the next text.
    EXPECT_EQ(Parse(L"var b = 1;\nthrow new Error('boom');"), DISP_E_EXCEPTION);
    // The list accumulates over the test, so the second failure is expected at index 1.
    ASSERT_EQ(site_.errors.size(), 2u);
    EXPECT_EQ(site_.errors[1].description, L"boom");
}

TEST_F(DuktapeEngineTest, ARunTimeErrorReachesTheSiteWithItsZeroBasedLineAndFailsTheCall) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    EXPECT_EQ(Parse(L"var a = 1;\nvar b = 2;\r\nthrow new Error('broken here');"), DISP_E_EXCEPTION);
    ASSERT_EQ(site_.errors.size(), 1u);
    EXPECT_EQ(site_.errors[0].description, L"broken here");
    EXPECT_TRUE(site_.errors[0].positioned);
    EXPECT_EQ(site_.errors[0].line, 2u);
    // The reported line text comes without its line ending.
    EXPECT_EQ(site_.errors[0].lineText, L"throw new Error('broken here');");
    // A thrown value that is not an object has no position.
    EXPECT_EQ(Parse(L"throw null;"), DISP_E_EXCEPTION);
    ASSERT_EQ(site_.errors.size(), 2u);
    EXPECT_EQ(site_.errors[1].description, L"null");
    EXPECT_FALSE(site_.errors[1].positioned);
}

// The expected value is kept as a double for both types, which is exact for the whole 32-bit
// integer range.
struct NumberCase {
    const wchar_t* expression;
    VARTYPE type;
    double value;
};

TEST_F(DuktapeEngineTest, NumbersCrossAsIntegersOnlyWhenIntegralAndInInt32Range) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // Going through eval lets one script function produce each case's value from its text.
    ASSERT_EQ(Parse(L"function value(text) { return eval(text); }"), S_OK);
    // Covers both sides of the range limits: 2147483647 still crosses as VT_I4, while 2147483648
    // becomes VT_R8. Negative zero is integral but has to stay a double, since an integer cannot
    // keep its sign.
    const NumberCase cases[] = {
        {L"3", VT_I4, 3},          {L"-2", VT_I4, -2},       {L"2147483647", VT_I4, 2147483647.0},
        {L"-2147483648", VT_I4, -2147483648.0},              {L"2147483648", VT_R8, 2147483648.0},
        {L"2.5", VT_R8, 2.5},      {L"-0", VT_R8, -0.0},     {L"NaN", VT_R8, NAN},
        {L"1/0", VT_R8, INFINITY},
    };
    for (const NumberCase& c : cases) {
        VARIANT text;
        text.vt = VT_BSTR;
        text.bstrVal = SysAllocString(c.expression);
        UniqueVariant result;
        ASSERT_EQ(Call(L"value", {text}, result.Put()), S_OK) << c.expression;
        // The argument remains the test's own through the call, so it is freed here and not by
        // Call.
        SysFreeString(text.bstrVal);
        ASSERT_EQ(result.Get().vt, c.type) << c.expression;
        // The type decides which union member is valid, which is why it was asserted first.
        const double got = c.type == VT_I4 ? result.Get().lVal : result.Get().dblVal;
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, c.value) << c.expression;
            // Plain comparison treats -0.0 and 0.0 as equal; the sign bit is what tells them
            // apart.
            EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.expression;
        }
    }
}

TEST_F(DuktapeEngineTest, TextsKeepNulsAndCharactersBeyondTheBmpAndLoneSurrogates) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // The doubled backslash leaves the escape to the script engine, which then builds a string
    // with an unpaired surrogate.
    ASSERT_EQ(Parse(L"function echo(s) { return s; } function length(s) { return s.length; }"
                    L"function lone() { return 'a\\uD800b'; }"),
              S_OK);
    // Four wide characters: a letter, a NUL, one beyond the BMP and an accented letter. A
    // conversion that stops at the NUL or truncates to 16 bits would change the text.
    const std::wstring text{L'a', L'\0', static_cast<wchar_t>(0x1F600), L'\x00E9'};
    VARIANT argument;
    argument.vt = VT_BSTR;
    // The length is given explicitly, since SysAllocString would stop at the embedded NUL.
    argument.bstrVal = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    UniqueVariant echoed;
    ASSERT_EQ(Call(L"echo", {argument}, echoed.Put()), S_OK);
    ASSERT_EQ(echoed.Get().vt, VT_BSTR);
    // Built from the BSTR's stored length for the same reason; a plain pointer would compare just
    // the first letter.
    EXPECT_EQ(std::wstring(echoed.Get().bstrVal, SysStringLen(echoed.Get().bstrVal)), text);
    UniqueVariant length;
    ASSERT_EQ(Call(L"length", {argument}, length.Put()), S_OK);
    EXPECT_EQ(length.Get().lVal, 5);  // the emoji is two UTF-16 units inside the engine
    SysFreeString(argument.bstrVal);
    UniqueVariant lone;
    ASSERT_EQ(Call(L"lone", {}, lone.Put()), S_OK);
    // The unpaired surrogate has to come back as one wide character, neither replaced nor dropped.
    EXPECT_EQ(std::wstring(lone.Get().bstrVal, SysStringLen(lone.Get().bstrVal)),
              (std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}));
}

TEST_F(DuktapeEngineTest, ANativeObjectIsCalledByAnyNameAndComesBackAsItself) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // The script keeps the object in a global, so later calls can hand it back, compare its
    // methods and write to it.
    ASSERT_EQ(Parse(L"var kept; function keep(o) { kept = o; return o.Add(40, 2); }"
                    L"function back() { return kept; } function same() { return kept.Echo === kept.Echo; }"
                    L"function assign() { kept.Value = 'v'; }"),
              S_OK);
    UniqueVariant sum;
    ASSERT_EQ(Call(L"keep", {Native()}, sum.Put()), S_OK);
    EXPECT_EQ(sum.Get().lVal, 42);
    UniqueVariant back;
    ASSERT_EQ(Call(L"back", {}, back.Put()), S_OK);
    ASSERT_EQ(back.Get().vt, VT_DISPATCH);
    // Compares pointers: the host gets its own object back, not a wrapper around it.
    EXPECT_EQ(back.Get().pdispVal, &native_);
    // This variant holds a reference of its own, which would spoil the final count of 1.
    back.Reset();
    UniqueVariant same;
    ASSERT_EQ(Call(L"same", {}, same.Put()), S_OK);
    // Reading the same method twice has to give the same function object, not a new one for each
    // read.
    EXPECT_EQ(same.Get().boolVal, VARIANT_TRUE);
    ASSERT_EQ(Call(L"assign", {}, nullptr), S_OK);
    // A property write arrives as an Invoke under the property's name, with the new value as its
    // one argument.
    EXPECT_EQ(native_.calls.back(), L"Value");
    ASSERT_EQ(native_.lastArguments.size(), 1u);
    EXPECT_EQ(std::wstring(native_.lastArguments[0].Get().bstrVal), L"v");
    // The engine holds the object until its global lets go and it is collected.
    EXPECT_GT(native_.references, 1u);
    // Clearing the global only makes the object unreachable; the exhaustive collection below is
    // what releases the reference.
    ASSERT_EQ(Parse(L"kept = null;"), S_OK);
    ComPtr<IActiveScriptGarbageCollector> collector;
    ASSERT_EQ(engine_->QueryInterface(IID_IActiveScriptGarbageCollector, collector.PutVoid()), S_OK);
    collector->CollectGarbage(SCRIPTGCTYPE_EXHAUSTIVE);
    EXPECT_EQ(native_.references, 1u);
}

TEST_F(DuktapeEngineTest, AFailingNativeCallThrowsIntoTheScript) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    ASSERT_EQ(Parse(L"function tryFail(o) { try { o.Fail(1); return 'no error'; } catch (e) { return e.message; } }"),
              S_OK);
    UniqueVariant message;
    ASSERT_EQ(Call(L"tryFail", {Native()}, message.Put()), S_OK);
    // The message names the method and shows the code it returned, E_FAIL, as hexadecimal.
    EXPECT_EQ(std::wstring(message.Get().bstrVal), L"Native method 'Fail' failed (0x80004005)");
}

TEST_F(DuktapeEngineTest, AScriptObjectCrossesAsAnIDispatchThatPinsIt) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    ASSERT_EQ(Parse(L"function make() { return { again: function () { return 7; } }; }"
                    L"function isSame(a, b) { return a === b; }"),
              S_OK);
    UniqueVariant made;
    // No script variable refers to the new object, so the dispatch held in this variant is all
    // that keeps it alive through the collection.
    ASSERT_EQ(Call(L"make", {}, made.Put()), S_OK);
    ASSERT_EQ(made.Get().vt, VT_DISPATCH);
    ComPtr<IActiveScriptGarbageCollector> collector;
    ASSERT_EQ(engine_->QueryInterface(IID_IActiveScriptGarbageCollector, collector.PutVoid()), S_OK);
    collector->CollectGarbage(SCRIPTGCTYPE_EXHAUSTIVE);
    // Still alive after a collection, callable from native code and the same object when it goes back.
    UniqueVariant seven;
    // Makes another object after the collection, so that a first one freed too early would be
    // likelier to show.
    ASSERT_EQ(Call(L"make", {}, nullptr), S_OK);
    // A bitwise copy without a reference of its own; the variant it was copied from stays the
    // owner and must outlive it.
    VARIANT object = made.Get();
    std::wstring name = L"again";
    wchar_t* names[] = {name.data()};
    DISPID id = 0;
    ASSERT_EQ(object.pdispVal->GetIDsOfNames(IID{}, names, 1, 0, &id), S_OK);
    DISPPARAMS none;
    ASSERT_EQ(object.pdispVal->Invoke(id, IID{}, 0, DISPATCH_METHOD, &none, seven.Put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(seven.Get().lVal, 7);
    UniqueVariant same;
    // Passes the same dispatch twice; both must turn back into the one script object for === to
    // hold.
    ASSERT_EQ(Call(L"isSame", {object, object}, same.Put()), S_OK);
    EXPECT_EQ(same.Get().boolVal, VARIANT_TRUE);
}

TEST_F(DuktapeEngineTest, RecursionThroughTheBridgeEndsInAScriptError) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // Each round goes from script through NativeObject::Invoke back into script, so the nesting
    // uses native stack as well and must be stopped by a limit.
    ASSERT_EQ(Parse(L"var native; var self = { again: function () { return native.Call(self); } };"
                    L"function start(o) { native = o; try { return self.again(); } catch (e) { return e.name; } }"),
              S_OK);
    UniqueVariant outcome;
    ASSERT_EQ(Call(L"start", {Native()}, outcome.Put()), S_OK);
    ASSERT_EQ(outcome.Get().vt, VT_BSTR);
    // The innermost call fails with a RangeError; every level above sees its native call fail.
    EXPECT_FALSE(site_.errors.empty());
    // The innermost failure is reported first, so the front entry carries the recursion message
    // itself and not the failed native calls it causes further up.
    EXPECT_NE(site_.errors.front().description.find(L"recursion"), std::wstring::npos);
}

TEST_F(DuktapeEngineTest, ClosingGivesBackTheSiteAndEveryNativeObject) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // Holds the object and also one of its methods, since either could keep a reference to the
    // native object.
    ASSERT_EQ(Parse(L"var held = []; function hold(o) { held.push(o, o.Echo); }"), S_OK);
    ASSERT_EQ(Call(L"hold", {Native()}, nullptr), S_OK);
    ComPtr<IDispatch> global = Global();
    EXPECT_GT(native_.references, 1u);
    // The teardown closes the engine again, so a second Close has to be harmless.
    EXPECT_EQ(engine_->Close(), S_OK);
    // The script array still held the object at the close, so this count shows that Close releases
    // without waiting for the script to let go.
    EXPECT_EQ(native_.references, 1u);
    EXPECT_EQ(site_.references, 1u);
    // A dispatch kept past the close answers without touching the freed heap.
    std::wstring name = L"hold";
    wchar_t* names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(global->GetIDsOfNames(IID{}, names, 1, 0, &id), E_UNEXPECTED);
}

// Keeps one method of native_ while forty methods of another object come and go, then checks that
// no later method has taken over its target.
TEST_F(DuktapeEngineTest, AKeptMethodCallsItsOwnObjectAfterOtherObjectsMethodsWereCollectedAndMadeAgain) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    ASSERT_EQ(Parse(L"var keptAdd; function keep(o) { keptAdd = o.Add; }"
                    L"function touch(o, prefix) { for (var i = 0; i < 40; i++) o[prefix + i](i); }"
                    L"function callKept() { return keptAdd(40, 2); }"),
              S_OK);
    ASSERT_EQ(Call(L"keep", {Native()}, nullptr), S_OK);
    ComPtr<IActiveScriptGarbageCollector> collector;
    ASSERT_EQ(engine_->QueryInterface(IID_IActiveScriptGarbageCollector, collector.PutVoid()), S_OK);
    // A local object, gone at the end of the test and thus before the teardown closes the engine,
    // so the engine must have dropped it by then.
    NativeObject first;
    VARIANT firstValue;
    firstValue.vt = VT_DISPATCH;
    firstValue.pdispVal = &first;
    UniqueVariant gone;
    SetText(gone, L"gone");
    // Calls o['gone0'](0) up to o['gone39'](39), creating forty methods that nothing keeps.
    ASSERT_EQ(Call(L"touch", {firstValue, gone.Get()}, nullptr), S_OK);
    // Nothing holds the first object's methods any more: collected, they give their places back to new ones.
    collector->CollectGarbage(SCRIPTGCTYPE_EXHAUSTIVE);
    EXPECT_EQ(first.references, 1u);
    NativeObject second;
    VARIANT secondValue;
    secondValue.vt = VT_DISPATCH;
    secondValue.pdispVal = &second;
    UniqueVariant fresh;
    SetText(fresh, L"new");
    ASSERT_EQ(Call(L"touch", {secondValue, fresh.Get()}, nullptr), S_OK);
    UniqueVariant sum;
    // The kept function is called on its own, without an object before the dot, and still has to
    // reach native_.
    ASSERT_EQ(Call(L"callKept", {}, sum.Put()), S_OK);
    EXPECT_EQ(sum.Get().lVal, 42);
    ASSERT_FALSE(native_.calls.empty());
    EXPECT_EQ(native_.calls.back(), L"Add");
    // Reading o.Add in keep is not a call, so one entry means that none of the calls meant for the
    // other objects landed here.
    EXPECT_EQ(native_.calls.size(), 1u);
    ASSERT_EQ(second.calls.size(), 40u);
    // Checks names in order as well as the number, so two swapped methods would be noticed.
    for (std::size_t i = 0; i < second.calls.size(); ++i) EXPECT_EQ(second.calls[i], L"new" + std::to_wstring(i));
    ASSERT_EQ(first.calls.size(), 40u);
    EXPECT_EQ(first.calls.back(), L"gone39");
    // The collection that follows must also free the second object's methods, because that object
    // is destroyed before the engine closes.
    ASSERT_EQ(Parse(L"keptAdd = null;"), S_OK);
    collector->CollectGarbage(SCRIPTGCTYPE_EXHAUSTIVE);
    EXPECT_EQ(second.references, 1u);
}

TEST_F(DuktapeEngineTest, MethodsBeyondTheNumberedOnesCallTheirObjectsToo) {
    ASSERT_EQ(engine_->SetScriptState(SCRIPTSTATE_STARTED), S_OK);
    // More live methods than a 16-bit magic number can tell apart.
    ASSERT_EQ(Parse(L"var held = []; function hold(o) { for (var i = 0; i < 66000; i++) held.push(o['m' + i]); }"
                    L"function callSome() { return held[0](1) + held[65534](2) + held[65999](3); }"),
              S_OK);
    // Reads 66000 differently named methods and keeps them, which exceeds the 65536 values of a
    // 16-bit number. The reads alone do not invoke anything.
    ASSERT_EQ(Call(L"hold", {Native()}, nullptr), S_OK);
    // Picks the first method, one just under the 16-bit limit and the last one beyond it, each
    // with its own argument. The sum is discarded.
    ASSERT_EQ(Call(L"callSome", {}, nullptr), S_OK);
    // Exactly these three in this order: a number that wrapped round would call the method of
    // another name.
    EXPECT_EQ(native_.calls, (std::vector<std::wstring>{L"m0", L"m65534", L"m65999"}));
    ASSERT_EQ(native_.lastArguments.size(), 1u);
    EXPECT_EQ(native_.lastArguments[0].Get().lVal, 3);
    ASSERT_EQ(Parse(L"held = null;"), S_OK);
}

TEST(ScriptEngineClasses, RemovedClassesAreNotCreatedUntilRestored) {
    // Creates each class before removing it, so the later failure is due to the removal and not to
    // a class that never worked.
    for (const CLSID* classId : {&CLSID_ChakraActiveScript, &CLSID_JScript9, &CLSID_JScript}) {
        ComPtr<IActiveScript> engine;
        EXPECT_EQ(CreateScriptEngine(*classId, IID_IActiveScript, engine.PutVoid()), S_OK);
        RemoveScriptEngineClass(*classId);
        EXPECT_EQ(CreateScriptEngine(*classId, IID_IActiveScript, engine.PutVoid()), REGDB_E_CLASSNOTREG);
    }
    CLSID classId{};
    // The ProgID still resolves although its class has just been removed: the two are withdrawn
    // separately.
    EXPECT_EQ(ScriptEngineClassFromProgId(L"JScript", &classId), S_OK);
    EXPECT_EQ(classId, CLSID_JScript);
    RemoveScriptEngineProgId();
    // An unknown ProgID gives CO_E_CLASSSTRING, unlike the code for a removed class above.
    EXPECT_EQ(ScriptEngineClassFromProgId(L"jscript", &classId), CO_E_CLASSSTRING);
    // The removals persist beyond this test, so later ones that create an engine depend on this
    // call.
    RestoreScriptEngineClasses();
    EXPECT_EQ(ScriptEngineClassFromProgId(L"jscript", &classId), S_OK);
    ComPtr<IActiveScript> engine;
    EXPECT_EQ(CreateScriptEngine(CLSID_JScript9, IID_IActiveScript, engine.PutVoid()), S_OK);
    // Restoring brings back the known names only; a ProgID that was not offered before stays
    // unknown.
    EXPECT_EQ(ScriptEngineClassFromProgId(L"vbscript", &classId), CO_E_CLASSSTRING);
}

// In a process that has set the user's locale (the windowed ones have), the ProgID still matches only when it
// differs in ASCII case alone.
TEST(ScriptEngineClasses, TheProgIdIgnoresOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    // Without an active user locale the check below would pass without proving anything.
    ASSERT_TRUE(locale.Active());
    CLSID classId{};
    EXPECT_EQ(ScriptEngineClassFromProgId(L"JSCRIPT", &classId), S_OK);
    EXPECT_EQ(classId, CLSID_JScript);
    EXPECT_EQ(ScriptEngineClassFromProgId(L"JScr\u0130pt", &classId), CO_E_CLASSSTRING);
}

}  // namespace
}  // namespace duktape_active_script_test

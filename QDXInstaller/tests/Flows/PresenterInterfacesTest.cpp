// The presenter libraries call these interfaces through raw virtual tables built by another compilation, so
// the declaration order is the contract. These tests call each slot by its index, the way the other side does
// under the Itanium C++ ABI, and check which operation answers.
#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/include/WebView/ScriptAsyncInvoker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using InstallCore::IWebViewAppController;
using InstallCore::IWebViewFlow;
using InstallCore::IWebViewPresenter;
using InstallCore::ScriptAsyncInvoker;
using ::testing::ElementsAre;

// These destructors take table entries of their own, after the operations in each interface.
// Dropping a virtual destructor, or declaring it elsewhere in the class, would change the table
// that the other side relies on.
static_assert(std::has_virtual_destructor_v<IWebViewAppController>);
static_assert(std::has_virtual_destructor_v<IWebViewFlow>);
static_assert(std::has_virtual_destructor_v<IWebViewPresenter>);
// Deleting an object through a ScriptAsyncInvoker pointer is therefore undefined behaviour;
// whoever creates the object must destroy it by its own type.
static_assert(!std::has_virtual_destructor_v<ScriptAsyncInvoker>);
// Pins the exact signature, since a function called through a pointer of another type gets no
// check from the compiler or the linker.
static_assert(std::is_same_v<InstallCore::RunWebViewAppFunction,
                             std::int32_t (*)(IWebViewAppController*, std::int32_t)>);

// The function in slot `index` of the object's virtual table, called with the object as its first argument.
template <typename Function>
Function Slot(const void* object, std::size_t index) {
    // An object with virtual functions starts with a pointer to its table, and under this ABI that
    // pointer already addresses the first function, past the table's header. Entry 0 is thus the
    // first virtual function declared. Nothing verifies the cast below, so Function must match the
    // slot's real signature, with the object as an explicit first parameter.
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Function>(table[index]);
}

using Calls = std::vector<std::string>;

// Like the other recording classes built through InPlace, it writes to a call list and a flag
// owned by the test. Both are held by reference and the flag is set in the destructor, so the test
// has to declare them before the object.
class RecordingPresenter : public IWebViewPresenter {
public:
    RecordingPresenter(Calls& calls, bool& destroyed) : calls_(calls), destroyed_(destroyed) {}
    ~RecordingPresenter() override { destroyed_ = true; }
    void Minimize() override { calls_.push_back("Minimize"); }
    void Exit() override { calls_.push_back("Exit"); }
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments, std::int32_t count) override {
        // Reads the first argument without looking at count, so callers in these tests must pass
        // at least one.
        calls_.push_back("InvokeScriptAsync " + Narrow(function) + " " + std::to_string(count) + " " +
                         Narrow(arguments[0]));
    }
    void EnableClose(bool enable) override { calls_.push_back(enable ? "EnableClose true" : "EnableClose false"); }

private:
    // Cuts each wide character down to one char, which keeps the text intact only for ASCII.
    static std::string Narrow(const wchar_t* text) { return std::string(text, text + std::wcslen(text)); }
    Calls& calls_;
    bool& destroyed_;
};

class RecordingFlow : public IWebViewFlow {
public:
    RecordingFlow(Calls& calls, bool& destroyed) : calls_(calls), destroyed_(destroyed) {}
    ~RecordingFlow() override { destroyed_ = true; }
    void Start() override { calls_.push_back("Start"); }
    bool GetResource(const wchar_t*, const std::uint8_t*& data, std::uint32_t& size) override {
        calls_.push_back("GetResource");
        // Hands out a pointer to static storage, so the caller gets no ownership and has nothing
        // to free.
        data = kBytes;
        size = 3;
        return true;
    }
    void Reserved(void*) override { calls_.push_back("Reserved"); }
    bool GetString(const wchar_t*, wchar_t*& text) override {
        calls_.push_back("GetString");
        text = nullptr;
        return false;
    }
    void FreeString(wchar_t*) override { calls_.push_back("FreeString"); }
    void ScriptNotify(const wchar_t*) override { calls_.push_back("ScriptNotify"); }
    void ReleasePresenter() override { calls_.push_back("ReleasePresenter"); }

    // Static, so the test can compare the address it receives and not just the contents.
    static constexpr std::uint8_t kBytes[3] = {1, 2, 3};

private:
    Calls& calls_;
    bool& destroyed_;
};

class RecordingController : public IWebViewAppController {
public:
    RecordingController(Calls& calls, bool& destroyed) : calls_(calls), destroyed_(destroyed) {}
    ~RecordingController() override { destroyed_ = true; }
    bool IsSilentMode() override { return Record("IsSilentMode"); }
    bool IsRightToLeft() override { return Record("IsRightToLeft"); }
    bool IsDevToolsEnabled() override { return Record("IsDevToolsEnabled"); }
    IWebViewFlow* GetFlow(IWebViewPresenter*) override {
        Record("GetFlow");
        return nullptr;
    }
    void SetAppError(std::int32_t error) override { calls_.push_back("SetAppError " + std::to_string(error)); }
    std::int32_t GetAppError() override {
        Record("GetAppError");
        // A fixed value, not the one given to SetAppError. The test passes 505 there and expects
        // 507 here, so mixing up the two slots would show.
        return 507;
    }
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override {
        Record("GetWindowSize");
        // Width and height differ, so swapped output parameters would be noticed.
        width = 694;
        height = 556;
    }
    const wchar_t* GetWorkingDirectory() override {
        Record("GetWorkingDirectory");
        return L"/work";
    }
    bool IsReskinEnabled() override { return Record("IsReskinEnabled"); }

private:
    // Returns true so that the yes-or-no operations can record their name and answer in a single
    // expression.
    bool Record(const char* name) {
        calls_.push_back(name);
        return true;
    }
    Calls& calls_;
    bool& destroyed_;
};

class RecordingInvoker : public ScriptAsyncInvoker {
public:
    void InvokeScriptAsync(const std::wstring& function, const std::wstring& argument) override {
        last = function + L"(" + argument + L")";
    }
    std::wstring last;
};

// Builds the object in place so that the destructor slot can be called as the other side would.
template <typename T>
class InPlace {
public:
    // Placement new puts the object into storage_ without a heap allocation, so a destructor call
    // ends its life but must not free any memory.
    InPlace(Calls& calls, bool& destroyed) : object_(new (&storage_) T(calls, destroyed)) {}
    ~InPlace() {
        // Skipped after DestroyThroughSlot, because running the destructor twice on the same
        // object is undefined behaviour.
        if (!destroyedBySlot_) object_->~T();
    }
    // A copy would hold an object_ pointing into the other instance's storage and would destroy
    // that object a second time.
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;
    T* Get() { return object_; }
    void DestroyThroughSlot(std::size_t index) {
        // A virtual destructor fills two neighbouring entries under this ABI: the first only
        // destroys, the second also frees the memory. The index must be that of the first, since
        // storage_ did not come from operator new.
        Slot<void (*)(void*)>(object_, index)(object_);
        destroyedBySlot_ = true;
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_;
    bool destroyedBySlot_ = false;
};

// The slots are called in rising order, so the recorded names must come out in declaration order.
// Moving or inserting an operation in the interface makes a wrong name appear in the list.
TEST(PresenterInterfaces, ControllerSlotsInOrder) {
    Calls calls;
    bool destroyed = false;
    InPlace<RecordingController> controller(calls, destroyed);
    void* self = controller.Get();
    EXPECT_TRUE(Slot<bool (*)(void*)>(self, 0)(self));
    EXPECT_TRUE(Slot<bool (*)(void*)>(self, 1)(self));
    EXPECT_TRUE(Slot<bool (*)(void*)>(self, 2)(self));
    EXPECT_EQ(Slot<IWebViewFlow* (*)(void*, IWebViewPresenter*)>(self, 3)(self, nullptr), nullptr);
    Slot<void (*)(void*, std::int32_t)>(self, 4)(self, 505);
    EXPECT_EQ(Slot<std::int32_t (*)(void*)>(self, 5)(self), 507);
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The method takes references, which the ABI passes as addresses, so the other side may
    // declare pointers here.
    Slot<void (*)(void*, std::int32_t*, std::int32_t*)>(self, 6)(self, &width, &height);
    EXPECT_EQ(width, 694);
    EXPECT_EQ(height, 556);
    EXPECT_STREQ(Slot<const wchar_t* (*)(void*)>(self, 7)(self), L"/work");
    EXPECT_TRUE(Slot<bool (*)(void*)>(self, 8)(self));
    EXPECT_THAT(calls, ElementsAre("IsSilentMode", "IsRightToLeft", "IsDevToolsEnabled", "GetFlow", "SetAppError 505",
                                   "GetAppError", "GetWindowSize", "GetWorkingDirectory", "IsReskinEnabled"));
    // Nine operations fill slots 0 to 8, so the destructor entries begin at 9.
    controller.DestroyThroughSlot(9);
    EXPECT_TRUE(destroyed);
}

TEST(PresenterInterfaces, FlowSlotsInOrder) {
    Calls calls;
    bool destroyed = false;
    InPlace<RecordingFlow> flow(calls, destroyed);
    void* self = flow.Get();
    Slot<void (*)(void*)>(self, 0)(self);
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // The extra parentheses keep the commas between the template arguments from being read as
    // separators of macro arguments.
    EXPECT_TRUE((Slot<bool (*)(void*, const wchar_t*, const std::uint8_t**, std::uint32_t*)>(self, 1)(
        self, L"flow\\index.html", &data, &size)));
    // Compares addresses: the pointer must come through unchanged, not merely lead to equal bytes.
    EXPECT_EQ(data, RecordingFlow::kBytes);
    EXPECT_EQ(size, 3u);
    Slot<void (*)(void*, void*)>(self, 2)(self, nullptr);
    wchar_t* text = nullptr;
    EXPECT_FALSE((Slot<bool (*)(void*, const wchar_t*, wchar_t**)>(self, 3)(self, L"id", &text)));
    Slot<void (*)(void*, wchar_t*)>(self, 4)(self, nullptr);
    Slot<void (*)(void*, const wchar_t*)>(self, 5)(self, L"{}");
    Slot<void (*)(void*)>(self, 6)(self);
    EXPECT_THAT(calls, ElementsAre("Start", "GetResource", "Reserved", "GetString", "FreeString", "ScriptNotify",
                                   "ReleasePresenter"));
    // Seven operations fill slots 0 to 6, which puts the destructor at 7.
    flow.DestroyThroughSlot(7);
    EXPECT_TRUE(destroyed);
}

TEST(PresenterInterfaces, PresenterSlotsInOrder) {
    Calls calls;
    bool destroyed = false;
    InPlace<RecordingPresenter> presenter(calls, destroyed);
    void* self = presenter.Get();
    Slot<void (*)(void*)>(self, 0)(self);
    Slot<void (*)(void*)>(self, 1)(self);
    const wchar_t* arguments[] = {L"{\"type\":\"response\"}"};
    Slot<void (*)(void*, const wchar_t*, const wchar_t* const*, std::int32_t)>(self, 2)(self, L"processMessage",
                                                                                       arguments, 1);
    // False is passed so that the record proves the argument arrived; the name alone would not.
    Slot<void (*)(void*, bool)>(self, 3)(self, false);
    EXPECT_THAT(calls, ElementsAre("Minimize", "Exit", "InvokeScriptAsync processMessage 1 {\"type\":\"response\"}",
                                   "EnableClose false"));
    // Four operations come first, so the destructor is at 4. Adding an operation to an interface
    // moves this index as well as the list above.
    presenter.DestroyThroughSlot(4);
    EXPECT_TRUE(destroyed);
}

TEST(PresenterInterfaces, ScriptAsyncInvokerHasOneSlot) {
    RecordingInvoker invoker;
    // The only slot is the operation itself: no destructor entries come before it.
    Slot<void (*)(void*, const std::wstring&, const std::wstring&)>(&invoker, 0)(&invoker, L"processMessage",
                                                                                L"{}");
    // Function and argument show up in their own places, so the object pointer and both string
    // references were passed in the right order.
    EXPECT_EQ(invoker.last, L"processMessage({})");
}

}  // namespace

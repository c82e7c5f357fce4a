/*
 * Exercises activation of a COM class over a local socket, with client and server in one process
 * except where a test forks its own listener. A test registers kTestClass under a socket name,
 * gets a proxy from CoCreateInstance and calls IController through it. The calls end in a
 * controller object that the test owns, and the values recorded there are then checked. Calls also
 * travel the other way: while EchoController answers invoke_rpc, it calls the client's
 * RecordingCommunicator. Reference counts on these objects show what the connection still holds.
 */
#include "platform/com/ComActivation.h"
#include "platform/com/ComLocalServer.h"
#include "platform/com/ComPtr.h"
#include "platform/com/IController.h"
#include "platform/com/IControllerUnits.h"
#include "platform/com/IPropertyBag.h"
#include "platform/com/LocalSocket.h"
#include "platform/com/UniqueBstr.h"
#include "platform/com/UniqueVariant.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace com_local_server_test {
namespace {

using namespace platform;

// {0E2A7A10-0001-4C1B-9A11-5E7A1C0DE001}
constexpr CLSID kTestClass = {0x0E2A7A10u, 0x0001, 0x4C1B, {0x9A, 0x11, 0x5E, 0x7A, 0x1C, 0x0D, 0xE0, 0x01}};

// A controller that echoes requests and calls the registered communicator back while it answers.
class EchoController final : public IController {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IController) {
            *object = static_cast<IController*>(this);
            // A successful QueryInterface hands out a counted reference, which the receiver gives
            // back with Release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references; }
    // Reaching zero deletes nothing: the object is a fixture member, so its lifetime is the
    // fixture's and the count is just bookkeeping.
    std::uint32_t Release() override { return --references; }
    HRESULT register_communicator(ICommunicator* communicator, std::uint32_t, std::uint32_t* cookie) override {
        // Refusing before the communicator is stored leaves both client and the cookie untouched.
        if (refuse) return E_ACCESSDENIED;
        std::scoped_lock lock(mutex);
        client = ComPtr<ICommunicator>::Share(communicator);
        *cookie = 42;
        return S_OK;
    }
    HRESULT unregister_communicator(std::uint32_t cookie) override {
        std::scoped_lock lock(mutex);
        // The cookie is recorded, not compared with 42, so a test can tell both that the call came
        // and which value it carried.
        unregistered = cookie;
        client.Reset();
        return S_OK;
    }
    // Answers with a copy of type. If a communicator is registered, it first calls send_message
    // and reads a property from it, and keeps the outcomes in the fields below for the test to
    // check.
    HRESULT invoke_rpc(BSTR type, VARIANT data, VARIANT, VARIANT* result) override {
        ComPtr<ICommunicator> callback;
        {
            // The pointer is copied under the lock and used after it is released. The copy keeps
            // the communicator referenced, and a register or unregister that arrives during the
            // callback can still take the mutex.
            std::scoped_lock lock(mutex);
            callback = client;
        }
        if (callback) {
            // The call back travels while the client still waits for this answer.
            std::int32_t answer = -1;
            // The answer starts at -1, so the 7 that RecordingCommunicator writes can't be
            // mistaken for a value nobody set.
            callbackResult = callback->send_message(type, data.bstrVal, &answer);
            callbackAnswer = answer;
            ComPtr<IPropertyBag> bag;
            // The property bag is reached by asking the communicator for a second interface, so
            // this step also tests QueryInterface from server to client.
            if (Succeeded(callback->QueryInterface(IID_IPropertyBag, bag.PutVoid()))) {
                VARIANT name;
                propertyResult = bag->Read(L"name", &name, nullptr);
                if (name.vt == VT_BSTR) propertyText = std::wstring(name.bstrVal, SysStringLen(name.bstrVal));
                // Read allocated the string for its caller, so it is freed here once the text has
                // been copied out.
                VariantClear(&name);
            }
        }
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(type);
        return S_OK;
    }

    std::atomic<std::uint32_t> references{1};
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    ComPtr<ICommunicator> client;
    std::atomic<std::uint32_t> unregistered{0};
    // Results start as E_FAIL, so a later S_OK proves that the callback really ran.
    std::atomic<HRESULT> callbackResult{E_FAIL};
    std::atomic<std::int32_t> callbackAnswer{0};
    std::atomic<HRESULT> propertyResult{E_FAIL};
    std::wstring propertyText;
};

// The client's callback object: records messages, answers one property.
class RecordingCommunicator final : public ICommunicator, public IPropertyBag {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // The two interfaces are separate base classes, so each cast yields the pointer that
        // belongs to the requested interface. IUnknown is answered through the ICommunicator base,
        // which gives the object one stable identity.
        if (iid == IID_IUnknown || iid == IID_ICommunicator) {
            *object = static_cast<ICommunicator*>(this);
        } else if (iid == IID_IPropertyBag) {
            *object = static_cast<IPropertyBag*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++references; }
    std::uint32_t Release() override { return --references; }
    HRESULT send_message(BSTR type, BSTR, std::int32_t* result) override {
        std::scoped_lock lock(mutex);
        // The text is copied with its stored length, because the BSTR belongs to the caller and
        // may be gone after the return.
        received.emplace_back(type, SysStringLen(type));
        *result = 7;
        return S_OK;
    }
    HRESULT Read(const wchar_t*, VARIANT* value, IErrorLog*) override {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(L"external client");
        return S_OK;
    }
    HRESULT Write(const wchar_t*, VARIANT*) override { return E_ACCESSDENIED; }

    // The initial 1 stands for the test's own reference. A count back at 1 therefore means that
    // the connection holds nothing more.
    std::atomic<std::uint32_t> references{1};
    std::mutex mutex;
    std::vector<std::wstring> received;
};

class ComLocalServerTest : public ::testing::Test {
protected:
    // Starts the server before registering the class. The name in the registration must match the
    // socket name given to Start, since it is what leads the client to this server.
    void Serve() {
        std::error_code error;
        server_ = ComLocalServer::Start("settings.sock", ComPtr<IController>::Share(&controller_), 0, error);
        ASSERT_TRUE(server_) << error.message();
        ASSERT_EQ(RegisterLocalServerClass(kTestClass, L"settings.sock"), ERROR_SUCCESS);
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value. Tests that go
    // on to use the pointer therefore check it themselves with ASSERT_TRUE.
    ComPtr<IController> Connect(HRESULT expected = S_OK) {
        ComPtr<IController> controller;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IController, controller.PutVoid()), expected);
        return controller;
    }

    // Members are destroyed in reverse order: the server goes first, while the controller it was
    // given still exists, and the machine root goes last.
    platform::testing::TestMachineRoot root_;
    EchoController controller_;
    std::unique_ptr<ComLocalServer> server_;
};

TEST_F(ComLocalServerTest, UnregisteredClassIsNotRegistered) {
    ComPtr<IController> controller;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IController, controller.PutVoid()),
              REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(controller);
}

TEST_F(ComLocalServerTest, RegisteredButNobodyListeningFailsToStartTheServer) {
    ASSERT_EQ(RegisterLocalServerClass(kTestClass, L"nobody.sock"), ERROR_SUCCESS);
    Connect(CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(ComLocalServerTest, SocketNameThatIsNotOnePlainNameIsRefused) {
    for (const wchar_t* name : {L"../machine.db", L"a/b", L"..", L""}) {
        // Registration accepts these names; the refusal is expected later, at activation. Each
        // round registers the same class again, so the latest name is the one being tried.
        ASSERT_EQ(RegisterLocalServerClass(kTestClass, name), ERROR_SUCCESS);
        Connect(CO_E_BADPATH);
    }
}

TEST_F(ComLocalServerTest, InvokeRoundTripsAndCallsBackOverTheSameConnection) {
    Serve();
    ComPtr<IController> controller = Connect();
    ASSERT_TRUE(controller);
    RecordingCommunicator communicator;
    std::uint32_t cookie = 0;
    ASSERT_EQ(controller->register_communicator(&communicator, 0, &cookie), S_OK);
    EXPECT_EQ(cookie, 42u);

    VARIANT data;
    data.vt = VT_BSTR;
    data.bstrVal = SysAllocString(L"payload");
    VARIANT header;
    UniqueBstr type(SysAllocString(L"framework.client.publish:topic"));
    UniqueVariant result;
    // One call covers both directions: type goes to the controller, comes back to the communicator
    // through send_message, and returns as the result. The 7 from send_message ends up in
    // callbackAnswer.
    ASSERT_EQ(controller->invoke_rpc(type.Get(), data, header, result.Put()), S_OK);
    VariantClear(&data);
    ASSERT_EQ(result.Get().vt, VT_BSTR);
    EXPECT_EQ(std::wstring(result.Get().bstrVal), L"framework.client.publish:topic");
    EXPECT_EQ(controller_.callbackResult.load(), S_OK);
    EXPECT_EQ(controller_.callbackAnswer.load(), 7);
    EXPECT_EQ(controller_.propertyResult.load(), S_OK);
    EXPECT_EQ(controller_.propertyText, L"external client");
    // The controller waits for send_message before it answers, so the list is complete once
    // invoke_rpc has returned.
    ASSERT_EQ(communicator.received.size(), 1u);
    EXPECT_EQ(communicator.received[0], L"framework.client.publish:topic");

    EXPECT_EQ(controller->unregister_communicator(cookie), S_OK);
    // The 42 that EchoController handed out has made the whole trip: out as the cookie, and back
    // in the unregister call.
    EXPECT_EQ(controller_.unregistered.load(), 42u);
}

TEST_F(ComLocalServerTest, UnregisteringGivesTheCommunicatorsReferencesBack) {
    Serve();
    ComPtr<IController> controller = Connect();
    ASSERT_TRUE(controller);
    RecordingCommunicator communicator;
    std::uint32_t cookie = 0;
    ASSERT_EQ(controller->register_communicator(&communicator, 0, &cookie), S_OK);
    // While registered, the communicator has to be kept alive for calls from the server, so the
    // count is above the test's own 1.
    EXPECT_GT(communicator.references.load(), 1u);
    EXPECT_EQ(controller->unregister_communicator(cookie), S_OK);
    // Only the client's own reference is left, so the communicator may end before the proxy does.
    EXPECT_EQ(communicator.references.load(), 1u);
}

TEST_F(ComLocalServerTest, DisconnectedCommunicatorIsNoLongerCalled) {
    Serve();
    ComPtr<IController> controller = Connect();
    ASSERT_TRUE(controller);
    RecordingCommunicator communicator;
    std::uint32_t cookie = 0;
    ASSERT_EQ(controller->register_communicator(&communicator, 0, &cookie), S_OK);
    // The cast picks one of the two interface bases, as a plain conversion to IUnknown would be
    // ambiguous.
    EXPECT_EQ(CoDisconnectObject(static_cast<ICommunicator*>(&communicator), 0), S_OK);
    VARIANT data;
    VARIANT header;
    UniqueVariant result;
    UniqueBstr type(SysAllocString(L"t"));
    // The call itself still succeeds. The controller was never told to unregister, so it tries its
    // stored communicator, and the disconnection shows in callbackResult alone.
    ASSERT_EQ(controller->invoke_rpc(type.Get(), data, header, result.Put()), S_OK);
    EXPECT_EQ(controller_.callbackResult.load(), RPC_E_DISCONNECTED);
    EXPECT_TRUE(communicator.received.empty());
    EXPECT_EQ(communicator.references.load(), 1u);
}

TEST_F(ComLocalServerTest, RefusedRegistrationKeepsNothingOffered) {
    Serve();
    controller_.refuse = true;
    ComPtr<IController> controller = Connect();
    ASSERT_TRUE(controller);
    RecordingCommunicator communicator;
    std::uint32_t cookie = 0;
    EXPECT_EQ(controller->register_communicator(&communicator, 0, &cookie), E_ACCESSDENIED);
    // The reference taken to offer the communicator must be given back when the server refuses;
    // otherwise the count would stay above 1.
    EXPECT_EQ(communicator.references.load(), 1u);
}

TEST_F(ComLocalServerTest, DroppedConnectionFailsCallsAsServerUnavailable) {
    Serve();
    RecordingCommunicator communicator;  // registered and never taken back: it outlives the proxy that holds it
    ComPtr<IController> controller = Connect();
    ASSERT_TRUE(controller);
    std::uint32_t cookie = 0;
    ASSERT_EQ(controller->register_communicator(&communicator, 0, &cookie), S_OK);  // the server has it now
    server_->DropConnections();
    VARIANT data;
    VARIANT header;
    UniqueVariant result;
    UniqueBstr type(SysAllocString(L"t"));
    EXPECT_EQ(controller->invoke_rpc(type.Get(), data, header, result.Put()), RPC_E_SERVER_UNAVAILABLE);
}

TEST_F(ComLocalServerTest, ClientThatGoesAwayIsUnregistered) {
    Serve();
    // Declared outside the block so that it outlives the proxy, which ends at the closing brace
    // without an unregister call.
    RecordingCommunicator communicator;
    {
        ComPtr<IController> controller = Connect();
        ASSERT_TRUE(controller);
        std::uint32_t cookie = 0;
        ASSERT_EQ(controller->register_communicator(&communicator, 0, &cookie), S_OK);
    }
    // The server learns of the end on its reader thread.
    for (int i = 0; i < 100000 && controller_.unregistered.load() == 0; ++i) std::this_thread::yield();
    // The server has to supply the cookie itself, as the client never sent it back. The wait is
    // bounded, so a missing unregister shows up here as 0 instead of a hang.
    EXPECT_EQ(controller_.unregistered.load(), 42u);
}

TEST_F(ComLocalServerTest, ServerNotRunningAsRootIsRefusedAndReceivesNothing) {
    // The socket is made by root in the checked folder, but listened on by a process that runs as nobody: the
    // peer's credentials are those of the listening process.
    std::error_code error;
    UniqueFd runtime = OpenMachineRuntimeFolder(error);
    ASSERT_TRUE(runtime);
    CheckedFolderOptions options;
    UniqueFd folder = OpenCheckedSubfolder(runtime.Get(), kComRuntimeFolderName, options, error);
    ASSERT_TRUE(folder) << error.message();
    UniqueFd listener = ListenLocalStream(folder.Get(), "impostor.sock", 0666, error);
    ASSERT_TRUE(listener) << error.message();
    ASSERT_EQ(RegisterLocalServerClass(kTestClass, L"impostor.sock"), ERROR_SUCCESS);
    // The child reports over this pipe in two single bytes: first that it listens, then what it
    // received.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must change before the user, because a process that has given up root may no
        // longer change its groups. Leaving by _exit keeps the child from running the test's
        // destructors and the framework's teardown.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::listen(listener.Get(), 1);  // the peer credentials become nobody's
        const char ready = 'r';
        if (::write(report[1], &ready, 1) != 1) ::_exit(3);
        const int accepted = ::accept(listener.Get(), nullptr, nullptr);
        char byte = 0;
        // The read returns 0 if the client closes without sending. A received byte gives 1 and a
        // failed accept gives -1, and both are reported as 's'.
        const ssize_t got = accepted >= 0 ? ::read(accepted, &byte, 1) : -1;
        const char outcome = got == 0 ? 'n' : 's';  // 'n': nothing before the client closed
        if (::write(report[1], &outcome, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    ::close(report[1]);
    // Waiting for this byte ensures that the client connects after the child's listen call. The
    // parent's write end is closed, so a child that exits early makes the read return 0 and the
    // test fails instead of hanging.
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    Connect(E_ACCESSDENIED);
    char outcome = 0;
    ASSERT_EQ(::read(report[0], &outcome, 1), 1);
    EXPECT_EQ(outcome, 'n');
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code tells which step failed in the child: 2 for changing the ids, 3 for the ready
    // byte, 4 for the outcome.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A controller that keeps its texts as units: a text answer is taken from InvokeRpcUnits, any other from invoke_rpc.
class UnitsController final : public IController, public IControllerUnits {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IController) {
            *object = static_cast<IController*>(this);
        } else if (iid == IID_IControllerUnits) {
            *object = static_cast<IControllerUnits*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++references; }
    std::uint32_t Release() override { return --references; }
    HRESULT register_communicator(ICommunicator*, std::uint32_t, std::uint32_t* cookie) override {
        *cookie = 1;
        return S_OK;
    }
    HRESULT unregister_communicator(std::uint32_t) override { return S_OK; }
    // The text "decoded" matches none of the results the test expects, so an answer taken from
    // here would make its checks fail.
    HRESULT invoke_rpc(BSTR, VARIANT, VARIANT, VARIANT* result) override {
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(L"decoded");
        return S_OK;
    }
    // Gives three kinds of answer by name: a number in answer.value, a failure code, or for any
    // other name a text in answer.units with answer.text set.
    HRESULT InvokeRpcUnits(BSTR type, VARIANT, VARIANT, RpcAnswer& answer) override {
        const std::wstring_view name(type, SysStringLen(type));
        if (name == L"number") {
            VARIANT* value = answer.value.Put();
            value->vt = VT_UI8;
            value->ullVal = 7;
            return S_OK;
        }
        if (name == L"missing") return E_INVALIDARG;
        // "ab" and a character beyond 16 bits in its two surrogate units, as little-endian units.
        const std::uint8_t bytes[] = {'a', 0, 'b', 0, 0x3D, 0xD8, 0x00, 0xDE};
        // The storage must be filled in before the view is taken, because units points into it.
        // Both travel in answer, so the bytes outlive this call's local array.
        answer.storage = ComFrameBody(sizeof(bytes));
        std::memcpy(answer.storage.data(), bytes, sizeof(bytes));
        answer.units = answer.storage.View();
        answer.text = true;
        return S_OK;
    }
    std::atomic<std::uint32_t> references{1};
};

// A service that keeps its texts as units has a text answer sent as those units; its other answers and failures
// travel as before.
TEST(ComLocalServerUnits, TextAnswersTravelAsTheUnitsTheServiceKeeps) {
    platform::testing::TestMachineRoot root;
    UnitsController units;
    std::error_code error;
    // Declared after the controller and before the proxy, so at the end the proxy goes first, then
    // the server, then the controller.
    auto server = ComLocalServer::Start("units.sock", ComPtr<IController>::Share(&units), 0, error);
    ASSERT_TRUE(server) << error.message();
    ASSERT_EQ(RegisterLocalServerClass(kTestClass, L"units.sock"), ERROR_SUCCESS);
    ComPtr<IController> controller;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IController, controller.PutVoid()), S_OK);
    VARIANT empty{};
    const auto call = [&](const wchar_t* name, UniqueVariant& result) {
        UniqueBstr type(SysAllocString(name));
        return controller->invoke_rpc(type.Get(), empty, empty, result.Put());
    };
    UniqueVariant text;
    ASSERT_EQ(call(L"text", text), S_OK);
    ASSERT_EQ(text.Get().vt, VT_BSTR);
    // The last two units must arrive as two separate characters. Bytes 3D D8 form 0xD83D and 00 DE
    // form 0xDE00; they are not joined into one character even though wchar_t could hold it.
    const std::wstring expected = {L'a', L'b', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(std::wstring(text.Get().bstrVal, SysStringLen(text.Get().bstrVal)), expected);
    UniqueVariant number;
    ASSERT_EQ(call(L"number", number), S_OK);
    ASSERT_EQ(number.Get().vt, VT_UI8);
    EXPECT_EQ(number.Get().ullVal, 7u);
    UniqueVariant missing;
    EXPECT_EQ(call(L"missing", missing), E_INVALIDARG);
}

}  // namespace
}  // namespace com_local_server_test

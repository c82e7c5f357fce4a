/*
 * Carries the page's messages to the installer and the installer's commands to the presenter, over
 * one named pipe client. Outgoing calls are packed by ProxyMessage and sent; incoming bytes arrive
 * in OnMessage, which picks a presenter call by the first byte. Console lines from the page stay
 * here and go to the log. Strings and files are served locally from the borrowed resource manager.
 * One lock guards the presenter pointer and another the strings lent to callers.
 */
#include "InstallCore/src/UIProxy/FlowProxy.h"

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"
#include "Integration/core_log.h"

#include <new>
#include <vector>

namespace InstallCore {
namespace {

struct ConsolePrefix {
    const wchar_t* text;
    int level;
};

// No entry is the beginning of another, so their order does not affect the match.
constexpr ConsolePrefix kConsolePrefixes[] = {{L"$error$", 4}, {L"$warn$", 6}, {L"$info$", 3}, {L"$log$", 1}};

// The page's request to open an offer, as it appears inside an escaped JSON text.
constexpr wchar_t kOpenOfferEvent[] = L"\\\"name\\\":\\\"Flow.Open.Offer\\\"";

}  // namespace

// The resource manager is borrowed and must outlive this object; with null, the string and file
// lookups return false.
FlowProxy::FlowProxy(const std::wstring& pipeId, ResourceManager* resources,
                     std::optional<PeerIdentity> expectedServer, std::shared_ptr<NamedPipeSystemAPI> systemApi)
    : client_(pipeId, std::move(expectedServer), {}, std::move(systemApi)), resources_(resources) {}

FlowProxy::~FlowProxy() = default;

// True means that the client was started; the connection itself is reported through the second
// callback. The message callback keeps a plain pointer to this object, so the client must not
// deliver once the object is gone.
bool FlowProxy::Connect() {
    if (!client_.Init([this](MoveVector<unsigned char> bytes) { return OnMessage(std::move(bytes)); },
                      [] { CORE_LOG(6, L"Connection established"); },
                      [] { CORE_LOG(6, L"Disconnected from server"); })) {
        CORE_LOG(4, L"Failed to initialize IPC client");
        return false;
    }
    if (!client_.Start()) {
        CORE_LOG(4, L"Failed to start IPC client");
        return false;
    }
    return true;
}

// OnMessage holds the same lock during its presenter calls, so this waits for a running command.
// Once it returns, the old presenter gets no further calls from there.
void FlowProxy::SetPresenter(IWebViewPresenter* presenter) {
    std::scoped_lock lock(presenterLock_);
    presenter_ = presenter;
}

void FlowProxy::Start() {
    ProxyMessage message = ProxyMessage::Build(ProxyMessage::kFlowStart, {}, ProxyMessage::Direction::ToInstaller);
    if (!client_.Send(std::move(message.bytes), true)) CORE_LOG(4, L"Failed to send flow start command");
}

bool FlowProxy::GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) {
    if (path == nullptr || resources_ == nullptr) return false;
    return resources_->GetFile(std::wstring(path), data, size);
}

void FlowProxy::Reserved(void*) {}

// Lends the caller a copy that strings_ owns, keyed by its own address. It lives until FreeString
// gets that pointer back or the proxy is destroyed.
bool FlowProxy::GetString(const wchar_t* id, wchar_t*& text) {
    if (id == nullptr || resources_ == nullptr) return false;
    std::wstring value;
    if (!resources_->GetString(std::wstring(id), value)) return false;
    // One extra place holds the terminator: a text of 2 characters takes 3. The nothrow form turns
    // a failed allocation into false.
    std::unique_ptr<wchar_t[]> copy(new (std::nothrow) wchar_t[value.size() + 1]);
    if (!copy) return false;
    value.copy(copy.get(), value.size());
    // The string's copy function writes no terminator, so it is added by hand.
    copy[value.size()] = L'\0';
    // Read before ownership moves into the map; the move leaves the array at the same address, so
    // the pointer remains good.
    text = copy.get();
    std::scoped_lock lock(stringsLock_);
    strings_.emplace(text, std::move(copy));
    return true;
}

// Erasing the entry frees the array. A pointer that the map does not hold, null included, changes
// nothing.
void FlowProxy::FreeString(wchar_t* text) {
    std::scoped_lock lock(stringsLock_);
    strings_.erase(text);
}

// A leading '$' marks a console line. "$warn$slow" gives level 6 and skip 6, leaving "slow"; "$5
// off" matches no prefix and gives level 1 and skip 1, leaving "5 off". When the result is false,
// level and skip are untouched.
bool FlowProxy::ClassifyConsoleLine(std::wstring_view text, int& level, std::size_t& skip) {
    if (text.empty() || text.front() != L'$') return false;
    for (const ConsolePrefix& prefix : kConsolePrefixes) {
        const std::wstring_view candidate(prefix.text);
        if (text.substr(0, candidate.size()) == candidate) {
            level = prefix.level;
            skip = candidate.size();
            return true;
        }
    }
    level = 1;
    skip = 1;
    return true;
}

void FlowProxy::ScriptNotify(const wchar_t* message) {
    // A string view must not be built from a null pointer, so null is treated as an empty message,
    // which is still sent on.
    const std::wstring_view text = message != nullptr ? message : L"";
    int level = 1;
    std::size_t skip = 0;
    if (ClassifyConsoleLine(text, level, skip)) {
        // Asked first so that the rest of the line is not copied for a level that is switched off.
        if (log_level_enabled(static_cast<log_level>(level))) {
            // A URL's password in the page's line is hidden by the log call itself.
            const std::wstring rest(text.substr(skip));
            // The cases repeat the levels of kConsolePrefixes; a level added there without a case
            // here would be logged as 1.
            switch (level) {
                case 4: CORE_LOG(4, L"JS console: %ls", rest.c_str()); break;
                case 6: CORE_LOG(6, L"JS console: %ls", rest.c_str()); break;
                case 3: CORE_LOG(3, L"JS console: %ls", rest.c_str()); break;
                default: CORE_LOG(1, L"JS console: %ls", rest.c_str()); break;
            }
        }
        return;
    }
    // This match affects only the log; the message goes to the installer either way.
    if (text.find(kOpenOfferEvent) != std::wstring_view::npos) {
        // Windows of this desktop need no grant to come forward: nothing is granted to any process.
        CORE_LOG(1, L"Offer opened by the page; no foreground permission is granted");
    }
    ProxyMessage notify = ProxyMessage::Build(ProxyMessage::kScriptNotify, text, ProxyMessage::Direction::ToInstaller);
    if (!client_.Send(std::move(notify.bytes), true)) CORE_LOG(4, L"Failed to send flow script notify command");
}

// Commands that arrive after this are still read, but no presenter call is made for them.
void FlowProxy::ReleasePresenter() {
    SetPresenter(nullptr);
}

bool FlowProxy::OnMessage(MoveVector<unsigned char> bytes) {
    // An empty message has no first byte to read and is treated as kNone.
    const std::uint8_t kind = bytes.empty() ? ProxyMessage::kNone : bytes.front();
    // The installer writes calls in the compact form, read here straight from the bytes; anything else is decoded
    // and goes through the document, with its log lines.
    std::wstring function;
    std::vector<std::wstring> parameters;
    // The kind is tested first, so other commands are not read as script calls.
    const bool compact = kind == ProxyMessage::kInvokeScriptAsync &&
                         ScriptCommandPayload::ReadCompact(ProxyMessage::TextBytes(bytes), function, parameters);
    std::wstring text;
    if ((kind == ProxyMessage::kInvokeScriptAsync && !compact) || kind == ProxyMessage::kEnableClose) {
        text = ProxyMessage::DecodeText(bytes);
    }
    // Taken after the bytes are decoded and held through the presenter call, so the presenter
    // cannot be replaced in the middle of it.
    std::scoped_lock lock(presenterLock_);
    switch (kind) {
        case ProxyMessage::kMinimize:
            if (presenter_ != nullptr) presenter_->Minimize();
            break;
        case ProxyMessage::kExit:
            if (presenter_ != nullptr) presenter_->Exit();
            break;
        case ProxyMessage::kInvokeScriptAsync: {
            if (presenter_ == nullptr) break;
            if (!compact) {
                ScriptCommandPayload payload;
                if (!payload.Parse(text)) CORE_LOG(4, L"Failed to parse script command payload: %ls", text.c_str());
                function = payload.GetFunctionName();
                parameters = payload.GetParameters();
            }
            // The pointers refer to the strings in parameters, which must stay unchanged until the
            // call returns and are destroyed with this function. A presenter that needs them later
            // has to copy them.
            std::vector<const wchar_t*> pointers;
            pointers.reserve(parameters.size());
            for (const std::wstring& parameter : parameters) pointers.push_back(parameter.c_str());
            presenter_->InvokeScriptAsync(function.c_str(), pointers.data(), static_cast<std::int32_t>(pointers.size()));
            break;
        }
        case ProxyMessage::kEnableClose:
            // Only the exact text "true" enables closing; anything else, an empty text included,
            // disables it.
            if (presenter_ != nullptr) presenter_->EnableClose(text == L"true");
            break;
        default:
            CORE_LOG(4, L"Unsupported presenter command %ld received", static_cast<long>(kind));
            break;
    }
    // An unsupported command is logged but still reported as handled.
    return true;
}

}  // namespace InstallCore

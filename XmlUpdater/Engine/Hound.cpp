/*
 * Passes the engine's questions to an optional hook and turns its text answers into results. A
 * question fetches the hook from one static state, which loads it on first use, builds a message
 * text, sends it with Notify or Dispatch and, where a reply matters, reads Answer straight
 * afterwards. Most questions run inside Guarded, so a missing or failing hook leaves the preset
 * result or the caller's value as it was; GetXml lets its errors out.
 */
#include "XmlUpdater/Engine/Hound.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/text/TextEncoding.h"

#if QDX_XML_TEST_HOOK
#include "XmlUpdater/TestHook/RegistryTestHook.h"
#endif

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

namespace XMLUpdater::v3 {
namespace {

#if QDX_XML_TEST_HOOK
constexpr HookLoader kDefaultLoader = &LoadRegistryTestHook;
#else
constexpr HookLoader kDefaultLoader = nullptr;
#endif

// A null hook with loaded set means that loading was tried and gave nothing, so it is not tried
// again until Reset. Reset leaves the loader in place.
struct HookState {
    bool loaded = false;
    HookLoader loader = kDefaultLoader;
    std::unique_ptr<CInternalInterface> hook;

    ~HookState() { Reset(); }

    void Reset() {
        if (hook) {
            try {
                hook->Exit();
            } catch (...) {
                // Also runs from the static's destructor at exit, when the log may already be gone.
            }
            hook.reset();
        }
        loaded = false;
    }
};

HookState& State() {
    static HookState state;
    return state;
}

CInternalInterface* Hook() {
    HookState& state = State();
    if (!state.loaded) {
        // Set before the loader runs, so a loader that throws is not called again by the next
        // question; that one simply finds no hook.
        state.loaded = true;
        if (state.loader != nullptr) state.hook = state.loader();
    }
    return state.hook.get();
}

// For questions that make no sense without a hook. In GetXml the exception reaches the caller; in
// Command it is caught by Guarded, logged and answered with false.
CInternalInterface& RequireHook() {
    CInternalInterface* hook = Hook();
    if (hook == nullptr) throw std::runtime_error("Internal object uninitialized");
    return *hook;
}

void LogGuardFailure(const wchar_t* function, const char* what) {
    if (what != nullptr) {
        XmlUpdaterFileLog(1, L"Hound", function, 0, L"std::exception caught: %S", what);
    } else {
        XmlUpdaterFileLog(1, L"Hound", function, 0, L"Unknown exception caught");
    }
}

// Runs one engine-side operation; any error is logged and the operation keeps its neutral answer.
template <class Body>
void Guarded(const wchar_t* function, Body body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        LogGuardFailure(function, error.what());
    } catch (...) {
        LogGuardFailure(function, nullptr);
    }
}

// Runs over a finished message, so the commas between fields change as well as those inside
// values: {a="x,y", b="c\d"} becomes {a="x;y"; b="c\\d"}.
std::wstring EscapeForSending(std::wstring text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\\') {
            out += L"\\\\";
        } else if (c == L',') {
            out += L';';
        } else {
            out += c;
        }
    }
    return out;
}

// Works on one value before it is put between quotes, so that a quote or line break in the node
// text cannot end the quoted value early.
std::wstring EscapeNodeText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
            case L'\\': out += L"\\\\"; break;
            case L'"': out += L"\\\""; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'\t': out += L"\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// Each entry ends with a comma and the closing _=nil follows the last one, so no entry needs
// special treatment: one entry gives {A="x",_=nil} and an empty table gives {_=nil}.
std::wstring RawTable(const AttributeTable& attributes) {
    std::wstring text = L"{";
    for (const auto& [name, value] : attributes) text += name + L"=\"" + value + L"\",";
    return text + L"_=nil}";
}

std::int32_t ParseDecimalAnswer(const std::string& answer) {
    const char* begin = answer.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // The whole answer must be the number: "12x" stops after 2 of 3 characters and is rejected, as
    // is an answer without digits. 2147483648 fits the long long but exceeds INT32_MAX. ERANGE is
    // reliable only because errno was cleared before the call.
    if (end == begin || static_cast<std::size_t>(end - begin) != answer.size() || errno == ERANGE ||
        value < INT32_MIN || value > INT32_MAX) {
        throw std::invalid_argument("the exit result answer is not a decimal number");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

void Hound::SetLoader(HookLoader loader) {
    // A hook that is already loaded stays in use; the new loader takes effect at the first
    // question, or after ResetForTesting.
    State().loader = loader;
}

void Hound::ResetForTesting() {
    State().Reset();
}

std::wstring Hound::UrlMessage(const std::wstring& url) {
    return EscapeForSending(L"{url=\"" + url + L"\"}");
}

std::wstring Hound::SectionMessage(const std::wstring& section, const std::wstring* nodeText) {
    std::wstring text = L"{section=\"" + section + L"\"";
    // EscapeForSending is not applied to this message: it would double the backslashes added here
    // and turn the node text's commas into semicolons.
    if (nodeText != nullptr) text += L"; nodeText=\"" + EscapeNodeText(*nodeText) + L"\"";
    return text + L"}";
}

std::wstring Hound::TableText(const AttributeTable& attributes, CSubstitutionManager* substitutor) {
    // Expansion works on a copy, so the rawargs part of a message still shows the values as the
    // script wrote them. Without a substitutor both parts are equal.
    AttributeTable expanded = attributes;
    if (substitutor != nullptr) {
        for (auto& entry : expanded) substitutor->Substitute(entry.second);
    }
    return RawTable(expanded);
}

std::wstring Hound::CommandMessage(const AttributeTable& attributes, CSubstitutionManager* substitutor) {
    return EscapeForSending(L"{args=" + TableText(attributes, substitutor) + L", rawargs=" + RawTable(attributes) +
                            L"}");
}

std::wstring Hound::PreconditionMessage(const std::wstring& type, bool result, const AttributeTable& attributes,
                                        CSubstitutionManager* substitutor) {
    return EscapeForSending(L"{type=\"" + type + L"\", result=\"" + (result ? L"1" : L"0") + L"\", args=" +
                            TableText(attributes, substitutor) + L", rawargs=" + RawTable(attributes) + L"}");
}

bool Hound::Active() {
    bool active = false;
    Guarded(L"XMLUpdater::v3::Hound::Active", [&] { active = Hook() != nullptr; });
    return active;
}

bool Hound::InterestingNavigation(const std::wstring& url) {
    bool interesting = false;
    Guarded(L"XMLUpdater::v3::Hound::InterestingNavigation", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Notify("OnInterestingUrl", UrlMessage(url));
            interesting = hook->Answer() == "true";
        }
    });
    return interesting;
}

std::string Hound::GetXml(const std::wstring& url) {
    CInternalInterface& hook = RequireHook();
    hook.Notify("GetXml", UrlMessage(url));
    std::string answer = hook.Answer();
    // The answer is a C string on the hook's side: nothing after a NUL belongs to it.
    return answer.substr(0, answer.find('\0'));
}

bool Hound::InterestingSignatureCheck() {
    bool interesting = false;
    Guarded(L"XMLUpdater::v3::Hound::InterestingSignatureCheck", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Dispatch("OnSigCheck", nullptr);
            interesting = hook->Answer() == "true";
        }
    });
    return interesting;
}

void Hound::Start(const std::wstring& section, const std::wstring* nodeText) {
    Guarded(L"XMLUpdater::v3::Hound::Start", [&] {
        if (CInternalInterface* hook = Hook()) hook->Notify("OnStartSection", SectionMessage(section, nodeText));
    });
}

void Hound::End() {
    Guarded(L"XMLUpdater::v3::Hound::End", [&] {
        if (CInternalInterface* hook = Hook()) hook->Dispatch("OnEndSection", nullptr);
    });
}

void Hound::PreconditionResult(const std::wstring& type, const AttributeTable& attributes,
                               CSubstitutionManager* substitutor, bool& result) {
    Guarded(L"XMLUpdater::v3::Hound::PreconditionResult", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Notify("OnPreconditionResult", PreconditionMessage(type, result, attributes, substitutor));
            const std::string answer = hook->Answer();
            // An empty answer keeps the precondition's own result; a non-empty one replaces it,
            // and anything but "true" then means false.
            if (!answer.empty()) result = answer == "true";
        }
    });
}

bool Hound::InterestingCommand(const AttributeTable& attributes, CSubstitutionManager* substitutor) {
    bool interesting = false;
    Guarded(L"XMLUpdater::v3::Hound::InterestingCommand", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Notify("OnInterestingCommand", CommandMessage(attributes, substitutor));
            interesting = hook->Answer() == "true";
        }
    });
    return interesting;
}

bool Hound::Command(const AttributeTable& attributes, CSubstitutionManager* substitutor) {
    bool result = false;
    Guarded(L"XMLUpdater::v3::Hound::Command", [&] {
        CInternalInterface& hook = RequireHook();
        hook.Notify("OnExecuteCommand", CommandMessage(attributes, substitutor));
        result = hook.Answer() == "true";
    });
    return result;
}

void Hound::CommandResult(const AttributeTable& attributes, CSubstitutionManager* substitutor, bool& result) {
    Guarded(L"XMLUpdater::v3::Hound::CommandResult", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Notify("OnCommandResult", CommandMessage(attributes, substitutor));
            const std::string answer = hook->Answer();
            // Stricter than PreconditionResult: only the exact words change the result, and any
            // other answer keeps it.
            if (answer == "true") result = true;
            if (answer == "false") result = false;
        }
    });
}

void Hound::ExitResult(std::int32_t& code) {
    Guarded(L"XMLUpdater::v3::Hound::ExitResult", [&] {
        if (CInternalInterface* hook = Hook()) {
            hook->Notify("OnExitResult", L"{result=" + std::to_wstring(code) + L"}");
            const std::string answer = hook->Answer();
            // Parsing comes before the assignment, so an answer that is not a valid number is
            // logged by Guarded and the exit code stays.
            if (!answer.empty()) code = ParseDecimalAnswer(answer);
        }
    });
}

}  // namespace XMLUpdater::v3

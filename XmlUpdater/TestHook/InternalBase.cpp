/*
 * Forwards the engine's hook calls to the functions of a loaded library. Commands go through the
 * controller and events through the dispatcher, whose answer is kept until the next event.
 */
#include "XmlUpdater/TestHook/InternalBase.h"

#include "platform/loading/LibraryLoading.h"
#include "platform/text/TextEncoding.h"

#include <stdexcept>

namespace XMLUpdater::v3 {

InternalBase::InternalBase(void* module, HookDispatcher dispatcher, HookController controller, HookRelease release)
    : module_(module), dispatcher_(dispatcher), controller_(controller), release_(release) {}

InternalBase::~InternalBase() {
    if (module_ != nullptr) platform::FreeLibrary(module_);
}

bool InternalBase::Initialize(const std::string& arguments) {
    // Starts as a failure, so a library that never writes a result does not count as successful.
    std::int32_t result = -1;
    controller_("Initialize", arguments.c_str(), &result, 0);
    return result == 0;
}

bool InternalBase::Exit() {
    std::int32_t result = -1;
    controller_("Exit", nullptr, &result, 0);
    return result == 0;
}

void InternalBase::Notify(const char* event, const std::wstring& text) {
    const std::string data = platform::WideToUtf8(text);
    Dispatch(event, &data);
}

void InternalBase::Dispatch(const char* event, const std::string* data) {
    // Cleared first, so an event without an answer cannot show the previous one.
    answer_.clear();
    std::int32_t error = 0;
    char* answer = nullptr;
    dispatcher_(event, data == nullptr ? nullptr : data->c_str(), &error, &answer);
    if (answer != nullptr) {
        answer_ = answer;
        // The library's buffer goes back to it once copied, and before the throw below, so a
        // reported error does not leak it.
        if (release_ != nullptr) release_(answer);
    }
    if (error != 0) throw std::runtime_error("XML hound handler failed.");
}

}  // namespace XMLUpdater::v3

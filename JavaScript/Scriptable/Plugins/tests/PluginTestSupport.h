#pragma once

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Corvane::Script::plugin_testing {

using namespace Corvane::Script::testing;

// The file's bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Writes the file whole, making the folders on the way.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An engine half that counts the engine references taken and released on its object.
class CountingImpl final : public internal::IPluginObjectWrapperImpl {
public:
    explicit CountingImpl(int& held, bool throwOnRelease) : held_(held), throwOnRelease_(throwOnRelease) {}
    bool Execute(const wchar_t*, ScriptVariable&, std::uint32_t, ScriptVariable*) override { return true; }
    void AddBinding(const wchar_t*, NativeMethod) override {}
    JsValueRef GetJsValue() override { return nullptr; }
    IScriptHost* GetHost() override { return nullptr; }
    std::wstring GetLastErrorMessage() override { return {}; }
    bool IsBound() override { return true; }
    void Bind(std::shared_ptr<ScriptableOperationObject>) override {}
    void AddEngineReference() override { ++held_; }
    void ReleaseEngineReference() override {
        if (throwOnRelease_) throw std::runtime_error("engine gone");
        --held_;
    }

private:
    int& held_;
    bool throwOnRelease_;
};

// A script-visible object whose engine references are counted in `held`.
inline std::shared_ptr<ScriptableOperationObject> CountedObject(int& held, bool throwOnRelease = false) {
    return std::make_shared<ScriptableOperationObject>(std::make_unique<CountingImpl>(held, throwOnRelease));
}

// Calls a script method by name; fails the test when the call fails.
inline ScriptVariable Call(IScriptableObject& object, const wchar_t* method, std::vector<ScriptVariable> args = {}) {
    ScriptVariable result;
    EXPECT_TRUE(object.Execute(method, result, static_cast<std::uint32_t>(args.size()),
                               args.empty() ? nullptr : args.data()))
        << "method failed";
    return result;
}

// A log session that receives warnings too; thresholds come back when it ends.
class VerboseLog {
public:
    VerboseLog() { log_enable_verbose(); }
    std::vector<std::string> Messages() { return session_.Messages(); }
    const platform::testing::TestMachineRoot& Root() const { return session_.Root(); }

private:
    InstallCore::testing::ThresholdGuard threshold_;
    InstallCore::testing::LoggedSession session_;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace Corvane::Script::plugin_testing

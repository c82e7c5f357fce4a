#pragma once

#include "JavaScript/JavaScriptHost/IScriptHost.h"

#include <atomic>

namespace Corvane::Script {

// The signature check both engine hosts share. A script is checked over its Windows-1252 form, one byte per
// character, so the bytes verified are exactly the text that runs; a character outside that code page (a
// byte-order mark among them) fails the check.
class SignatureVerifyingScriptHostBase : public IScriptHost {
public:
    void AddScript(const wchar_t* text, const wchar_t* sourceName) override;
    void SetVerifySignature(bool verify) override { verify_ = verify; }
    bool GetVerifySignature() override { return verify_; }

private:
    std::atomic<bool> verify_{false};
};

}  // namespace Corvane::Script

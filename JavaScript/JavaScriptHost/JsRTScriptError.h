#pragma once

// Script errors raised from native code under JsRT, inside the host's context.
namespace Corvane::Script {

// Takes an exception already pending in the engine and logs its name and message.
void LogPendingException();
// Makes an Error with the UTF-8 text its message and the engine's pending exception: the script that called the
// native method sees it thrown.
void ThrowScriptError(const char* text);

}  // namespace Corvane::Script

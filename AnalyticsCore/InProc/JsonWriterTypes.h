#pragma once

#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Orlix::Analytics {

// Wide text in and out: wchar_t holds whole code points here, so the writer passes every character through
// unchanged and escapes only what JSON requires.
using WideEncoding = rapidjson::UTF32<wchar_t>;
using WideStringBuffer = rapidjson::GenericStringBuffer<WideEncoding>;
using WideWriter = rapidjson::Writer<WideStringBuffer, WideEncoding, WideEncoding>;

}  // namespace Orlix::Analytics

// Feeds arbitrary bytes to the JSON document twice: as a resource text (decoded the way the resource model decodes
// one) and as the UTF-16LE file the document reads itself. Beyond "no crash", whatever parses must serialise to
// text that parses again, and its file form (unless UTF-16 cannot hold its text) must read back to the same
// document; the readers run on its members.
#include "InstallCore/fuzz/ResourceText.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using InstallCore::JSONParser;
using InstallCore::fuzzing::ResourceText;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile FileWithBytes(const std::uint8_t* data, std::size_t size) {
    UniqueFile file(std::tmpfile());
    if (!file) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file.get()) != size) std::abort();
    std::rewind(file.get());
    return file;
}

bool HasNoUtf16Form(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF;
}

// A parsed document serialises to text that parses again, and its file form reads back to the same document; only
// a text that UTF-16 cannot hold (a lone surrogate) is not written to a file.
// (Numbers may move by a last digit between parses, so the texts are compared after the same number of parses.)
void CheckRoundTrip(const JSONParser& parsed) {
    const std::wstring text = parsed.ToString();
    if (text.empty()) std::abort();
    JSONParser again;
    if (!again.Parse(text)) std::abort();

    UniqueFile file(std::tmpfile());
    if (!file) std::abort();
    if (!parsed.WriteToFile(file.get())) {
        if (std::none_of(text.begin(), text.end(), HasNoUtf16Form)) std::abort();
        return;
    }
    std::rewind(file.get());
    JSONParser fromFile;
    if (!fromFile.ParseFile(file.get()) || fromFile.ToString() != again.ToString()) std::abort();
}

// Every reader on the keys of the string members and on the keys the seeds hold arrays under; duplicate keys may
// make the readers disagree, which is allowed.
void ReadMembers(const JSONParser& parsed) {
    std::unordered_map<std::wstring, std::wstring> strings;
    if (!parsed.ToMap(strings)) return;
    std::vector<std::wstring> keys = {L"list", L"objects", L"numbers"};
    for (const auto& entry : strings) keys.push_back(entry.first);
    for (const std::wstring& key : keys) {
        std::wstring text;
        std::vector<std::wstring> items;
        std::vector<std::wstring> objects;
        std::vector<std::int32_t> numbers;
        std::int64_t number = 0;
        double real = 0;
        bool flag = false;
        (void)parsed.GetString(key, text);
        (void)parsed.GetValueAsString(key, text);
        (void)parsed.GetStringArray(key, items, L"");
        (void)parsed.GetStringArray(key, items, L"name");
        (void)parsed.GetObjectArray(key, objects);
        (void)parsed.GetIntArray(key, numbers, L"");
        (void)parsed.GetIntArray(key, numbers, L"value");
        (void)parsed.GetInt64(key, number);
        (void)parsed.GetDouble(key, real);
        (void)parsed.GetBool(key, flag);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    (void)platform::testing::FuzzMachineRoot::Path();
    JSONParser resource;
    if (resource.Parse(ResourceText(data, size))) {
        CheckRoundTrip(resource);
        ReadMembers(resource);
    }

    JSONParser file;
    UniqueFile input = FileWithBytes(data, size);
    if (file.ParseFile(input.get())) {
        CheckRoundTrip(file);
        ReadMembers(file);
    }
    return 0;
}

/*
 * Reads and edits a RapidJSON tree through the keys of its root object and turns it into text or
 * UTF-16LE files. Input from text or a file runs through ParseInto and FiniteNumbers into the
 * document, whose root is replaced only when the whole input was accepted. Getters look keys up
 * with FindMember; setters build values in the document's pool and hand them to SetMember or
 * ArrayForAppend, which first turn any other root into an object. Pool memory of replaced values
 * is not given back until the last parser sharing the document is gone. StringObjectText stands
 * apart and needs no document.
 */
#include "InstallCore/src/Utility/JSONParser.h"

#include <cmath>
#include <cstddef>
#include <cwchar>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/encodings.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace InstallCore {

// Wide characters are 32 bits here, so the document holds UTF-32; files stay UTF-16LE on disk.
using Encoding = rapidjson::UTF32<wchar_t>;
using Document = rapidjson::GenericDocument<Encoding>;
using Value = rapidjson::GenericValue<Encoding>;

// Most documents are a page message or a small request: their values fit in a first block inside the document, so
// parsing one does not ask the heap for the pool's usual 64 KiB block. Larger documents go on in heap blocks.
struct JSONDocument {
    // The pool keeps its own bookkeeping in this block too, so the room left for values is
    // somewhat below 1024 bytes.
    static constexpr std::size_t kInlineBytes = 1024;
    alignas(std::max_align_t) char inlineBlock[kInlineBytes];
    // Declaration order matters: the pool is built on inlineBlock and the document on the pool,
    // and destruction runs the other way, so the document goes before the memory it points into.
    // Both hold addresses inside this object, so it must stay where it was built.
    rapidjson::MemoryPoolAllocator<> pool{inlineBlock, kInlineBytes};
    Document document{&pool};
};

namespace {

// Only the chunk size of the file streams, 128 UTF-16 units at a time; longer files pass through
// in several rounds.
constexpr std::size_t kFileBufferSize = 256;

// The document's text as code points for the UTF-16 file: a lone surrogate (which wide text may carry) or a value
// beyond U+10FFFF has no UTF-16 form, so writing it fails, as writing an unpaired surrogate of a UTF-16 document
// does, instead of tripping the encoder.
struct FileSourceEncoding : Encoding {
    template <typename InputStream>
    static bool Decode(InputStream& is, unsigned* codepoint) {
        // The result decides whether the writer goes on: 0xD83D alone gives false and the write
        // fails, while 0x1F600 passes and is encoded as the pair 0xD83D 0xDE00.
        const unsigned c = static_cast<unsigned>(is.Take());
        *codepoint = c;
        return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    }
};

// The document's own handler, except that a number too large for a double ends the parse: the reader would store
// it as infinity, which no JSON text can hold, so the document could not be written back.
template <typename Handler>
struct FiniteNumbers {
    using Ch = typename Handler::Ch;
    Handler& handler;

    // The reader goes on only while a handler method returns true, so the document's own answers
    // must be passed through.
    bool Null() { return handler.Null(); }
    bool Bool(bool value) { return handler.Bool(value); }
    bool Int(int value) { return handler.Int(value); }
    bool Uint(unsigned value) { return handler.Uint(value); }
    bool Int64(std::int64_t value) { return handler.Int64(value); }
    bool Uint64(std::uint64_t value) { return handler.Uint64(value); }
    // The finite test comes first, so the document never receives the value; the false ends the
    // parse with an error.
    bool Double(double value) { return std::isfinite(value) && handler.Double(value); }
    // Default flags deliver numbers already converted, but the reader's template still refers to
    // this method, so a handler needs it.
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return handler.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) { return handler.String(text, length, copy); }
    bool StartObject() { return handler.StartObject(); }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) { return handler.Key(text, length, copy); }
    bool EndObject(rapidjson::SizeType count) { return handler.EndObject(count); }
    bool StartArray() { return handler.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return handler.EndArray(count); }
};

// Parses with RapidJSON's default rules into `document`; on any error, an out-of-range number included, the
// document keeps its previous root.
template <typename SourceEncoding, typename Stream>
bool ParseInto(Document& document, Stream& stream) {
    // The source encoding may differ from the document's: UTF-16LE units of a file are transcoded
    // to UTF-32 as strings are read, while wide text needs no change of encoding.
    rapidjson::GenericReader<SourceEncoding, Encoding> reader;
    bool parsed = false;
    // Populate returns the document, not a success flag, so the outcome is carried out through
    // parsed.
    auto generator = [&](Document& handler) {
        FiniteNumbers<Document> filter{handler};
        // The default flags want exactly one complete value: empty input is an error, and so is
        // text after the root, as in {"a":1} x.
        parsed = !reader.template Parse<rapidjson::kParseDefaultFlags>(stream, filter).IsError();
        return parsed;
    };
    // Populate moves the new root off the parse stack only when the generator returned true;
    // otherwise it clears the stack and leaves the root alone.
    document.Populate(generator);
    return parsed;
}

bool ParseText(Document& document, const wchar_t* text) {
    // The stream takes the terminating NUL as the end of input, so text must not be null; Parse
    // checks that.
    rapidjson::GenericStringStream<Encoding> stream(text);
    return ParseInto<Encoding>(document, stream);
}

// Texts enter and leave the document up to their first NUL.
std::wstring_view UpToNul(std::wstring_view text) { return text.substr(0, text.find(L'\0')); }

std::wstring UpToNul(const wchar_t* text, std::size_t length) {
    return std::wstring(UpToNul(std::wstring_view(text, length)));
}

// The length stops at the first NUL. Passing the allocator makes the value copy the characters
// into the pool, so text may go away afterwards.
Value MakeString(const std::wstring& text, Document::AllocatorType& allocator) {
    const wchar_t* raw = text.c_str();
    return Value(raw, static_cast<rapidjson::SizeType>(std::wcslen(raw)), allocator);
}

// Names match by length and exact characters, and the first of several equal names wins. The
// pointer leads into the document's member storage, so it must not be kept across a change to the
// document.
const Value* FindMember(const Document& document, const std::wstring& key) {
    if (!document.IsObject()) return nullptr;
    const std::wstring_view name = UpToNul(key);
    // Refers to the key's characters without copying them, so a lookup takes nothing from the
    // pool; the key outlives this value.
    const Value lookup(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    const auto member = document.FindMember(lookup);
    return member == document.MemberEnd() ? nullptr : &member->value;
}

Value* FindMember(Document& document, const std::wstring& key) {
    return const_cast<Value*>(FindMember(static_cast<const Document&>(document), key));
}

// RapidJSON allows member calls only on objects. A new parser's null root, or a parsed array or
// scalar, is dropped here for an empty object.
void MakeObjectRoot(Document& document) {
    if (!document.IsObject()) document.SetObject();
}

// Replacing a member moves the root's last member into its slot and appends the key anew: callers see the
// key at the end afterwards.
void SetMember(Document& document, const std::wstring& key, Value&& value) {
    // Setting a to 9 in {"a":1,"b":2,"c":3} first gives {"c":3,"b":2} and then
    // {"c":3,"b":2,"a":9}. The value must come from this document's allocator, since AddMember
    // moves it in rather than copying.
    MakeObjectRoot(document);
    auto& allocator = document.GetAllocator();
    Value name = MakeString(key, allocator);
    const auto existing = document.FindMember(name);
    if (existing != document.MemberEnd()) document.RemoveMember(existing);
    document.AddMember(name, value, allocator);
}

// The writer refuses NaN and infinity, which SetDouble can store; text is then left untouched.
bool Serialise(const Value& value, std::wstring& text) {
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    if (!value.Accept(writer)) return false;
    // GetSize counts bytes, not characters: 40 bytes are 10 wide characters of 4 bytes.
    text.assign(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
    return true;
}

// Lets the writer append to a wide string in place.
struct WideTextOutput {
    using Ch = wchar_t;
    std::wstring& text;
    void Put(wchar_t unit) { text.push_back(unit); }
    // The writer flushes when the root value ends; a string has nothing to pass on.
    void Flush() {}
};

// The array under key, created empty when missing; null when the key holds something else, which is left alone.
Value* ArrayForAppend(Document& document, const std::wstring& key) {
    MakeObjectRoot(document);
    Value* member = FindMember(document, key);
    if (member == nullptr) {
        auto& allocator = document.GetAllocator();
        document.AddMember(MakeString(key, allocator), Value(rapidjson::kArrayType), allocator);
        // Adding may move the member storage, so the address is taken afterwards; a new member is
        // the last one.
        member = &(document.MemberEnd() - 1)->value;
    }
    return member->IsArray() ? member : nullptr;
}

template <typename T, typename Test, typename Read>
bool GetNumber(const Document& document, const std::wstring& key, T& out, Test test, Read read) {
    // test and read are RapidJSON member functions for the same type, since reading a value as
    // another type is not allowed. A missing key or a failed test leaves out unchanged.
    const Value* member = FindMember(document, key);
    if (member == nullptr || !(member->*test)()) return false;
    out = (member->*read)();
    return true;
}

}  // namespace

// The root starts as null, so ToString gives "null" until something is set or parsed.
JSONParser::JSONParser() : document_(std::make_shared<JSONDocument>()) {}

JSONParser::~JSONParser() = default;

// Goes through the virtual pointer overload, so a NUL inside text ends the input there.
bool JSONParser::Parse(const std::wstring& text) { return Parse(text.c_str()); }

bool JSONParser::Parse(const wchar_t* text) {
    if (text == nullptr) return false;
    return ParseText(document_->document, text);
}

bool JSONParser::ParseFile(std::FILE* file) {
    if (file == nullptr) return false;
    char buffer[kFileBufferSize];
    rapidjson::FileReadStream bytes(file, buffer, sizeof(buffer));
    // The constructor skips a byte order mark if there is one, so files with and without it are
    // read alike. Reading starts at the file's current position, and the caller keeps ownership of
    // the file.
    rapidjson::EncodedInputStream<rapidjson::UTF16LE<>, rapidjson::FileReadStream> units(bytes);
    return ParseInto<rapidjson::UTF16LE<>>(document_->document, units);
}

std::wstring JSONParser::ToString() const {
    std::wstring text;
    // An empty result can only mean failure, as any JSON value has at least one character.
    if (!Serialise(document_->document, text)) return {};
    return text;
}

bool JSONParser::WriteToFile(std::FILE* file) const {
    if (file == nullptr) return false;
    char buffer[kFileBufferSize];
    rapidjson::FileWriteStream bytes(file, buffer, sizeof(buffer));
    // The true makes the constructor put a byte order mark first, ahead of any JSON.
    rapidjson::EncodedOutputStream<rapidjson::UTF16LE<>, rapidjson::FileWriteStream> units(bytes, true);
    rapidjson::Writer<decltype(units), FileSourceEncoding, rapidjson::UTF16LE<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        writer(units);
    const bool written = document_->document.Accept(writer);
    // A failed write stops before the writer's own flush at the end of the root, so this passes on
    // what is still buffered. The file then holds the text up to the failure.
    units.Flush();
    return written;
}

bool JSONParser::GetBool(const std::wstring& key, bool& value) const {
    return GetNumber(document_->document, key, value, &Value::IsBool, &Value::GetBool);
}

bool JSONParser::GetString(const std::wstring& key, std::wstring& value) const {
    const Value* member = FindMember(document_->document, key);
    if (member == nullptr || !member->IsString()) return false;
    value.assign(UpToNul(std::wstring_view(member->GetString(), member->GetStringLength())));
    return true;
}

// Goes by the value's range, not its spelling alone: 3000000000 fails here but can be read by
// GetInt64 and GetUint.
bool JSONParser::GetInt(const std::wstring& key, std::int32_t& value) const {
    return GetNumber(document_->document, key, value, &Value::IsInt, &Value::GetInt);
}

bool JSONParser::GetInt64(const std::wstring& key, std::int64_t& value) const {
    return GetNumber(document_->document, key, value, &Value::IsInt64, &Value::GetInt64);
}

bool JSONParser::GetUint(const std::wstring& key, std::uint32_t& value) const {
    return GetNumber(document_->document, key, value, &Value::IsUint, &Value::GetUint);
}

bool JSONParser::GetUint64(const std::wstring& key, std::uint64_t& value) const {
    return GetNumber(document_->document, key, value, &Value::IsUint64, &Value::GetUint64);
}

// Accepts only numbers held as doubles: 1.0 is read, whereas 1 is held as an integer and gives
// false.
bool JSONParser::GetDouble(const std::wstring& key, double& value) const {
    return GetNumber(document_->document, key, value, &Value::IsDouble, &Value::GetDouble);
}

void JSONParser::SetBool(const std::wstring& key, bool value) { SetMember(document_->document, key, Value(value)); }

void JSONParser::SetString(const std::wstring& key, const std::wstring& value) {
    SetMember(document_->document, key, MakeString(value, document_->document.GetAllocator()));
}

void JSONParser::SetInt(const std::wstring& key, std::int32_t value) {
    SetMember(document_->document, key, Value(value));
}

void JSONParser::SetInt64(const std::wstring& key, std::int64_t value) {
    SetMember(document_->document, key, Value(static_cast<int64_t>(value)));
}

// RapidJSON marks a number with each integer type it fits, so 7 stored here can also be read by
// GetInt, but 3000000000 cannot.
void JSONParser::SetUint(const std::wstring& key, std::uint32_t value) {
    SetMember(document_->document, key, Value(static_cast<unsigned>(value)));
}

void JSONParser::SetUint64(const std::wstring& key, std::uint64_t value) {
    SetMember(document_->document, key, Value(static_cast<uint64_t>(value)));
}

void JSONParser::SetDouble(const std::wstring& key, double value) {
    SetMember(document_->document, key, Value(value));
}

std::wstring StringObjectText(std::initializer_list<std::pair<std::wstring_view, std::wstring_view>> members) {
    std::wstring text;
    // Two braces, then four quotes, a colon and a comma per member: {"a":"b"} reserves 10 and uses
    // 9. Escapes can need more, and the string then grows by itself.
    std::size_t length = 2;
    for (const auto& [name, value] : members) length += name.size() + value.size() + 6;
    text.reserve(length);
    WideTextOutput output{text};
    rapidjson::Writer<WideTextOutput, Encoding, Encoding> writer(output);
    writer.StartObject();
    for (const auto& [name, value] : members) {
        const std::wstring_view key = UpToNul(name);
        const std::wstring_view member = UpToNul(value);
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        writer.String(member.data(), static_cast<rapidjson::SizeType>(member.size()));
    }
    writer.EndObject();
    return text;
}

bool JSONParser::GetStringArray(const std::wstring& key, std::vector<std::wstring>& values,
                                const std::wstring& memberName) const {
    // Values are added behind those already in the vector. For ["a",1] the call returns false with
    // "a" already added.
    const Value* member = FindMember(document_->document, key);
    if (member == nullptr || !member->IsArray()) return false;
    const std::wstring_view name = UpToNul(memberName);
    for (const Value& element : member->GetArray()) {
        const Value* item = &element;
        if (!name.empty()) {
            if (!element.IsObject()) return false;
            // A RapidJSON lookup by value works on length and characters, so the view needs no
            // terminating NUL.
            const auto found = element.FindMember(
                Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
            if (found == element.MemberEnd()) return false;
            item = &found->value;
        }
        if (!item->IsString()) return false;
        values.push_back(UpToNul(item->GetString(), item->GetStringLength()));
    }
    return true;
}

bool JSONParser::GetIntArray(const std::wstring& key, std::vector<std::int32_t>& values,
                             const std::wstring& memberName) const {
    const Value* member = FindMember(document_->document, key);
    if (member == nullptr || !member->IsArray()) return false;
    const std::wstring_view name = UpToNul(memberName);
    for (const Value& element : member->GetArray()) {
        const Value* item = &element;
        if (!name.empty()) {
            if (!element.IsObject()) return false;
            const auto found = element.FindMember(
                Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
            if (found == element.MemberEnd()) return false;
            item = &found->value;
        }
        // One element outside the 32-bit range or with a fraction ends the read: [1,2.5] adds 1
        // and returns false.
        if (!item->IsInt()) return false;
        values.push_back(item->GetInt());
    }
    return true;
}

void JSONParser::AppendToArray(const std::wstring& key, const std::wstring& value, const std::wstring& memberName) {
    Document& document = document_->document;
    Value* array = ArrayForAppend(document, key);
    if (array == nullptr) return;
    auto& allocator = document.GetAllocator();
    // A member name that starts with NUL counts as empty, the same test GetStringArray makes, so
    // both agree on the element shape.
    if (UpToNul(memberName).empty()) {
        array->PushBack(MakeString(value, allocator), allocator);
        return;
    }
    // With member name n and value v the element is {"n":"v"}; AddMember and PushBack move the
    // parts, which already live in this pool.
    Value object(rapidjson::kObjectType);
    object.AddMember(MakeString(memberName, allocator), MakeString(value, allocator), allocator);
    array->PushBack(object, allocator);
}

void JSONParser::SetStringArray(const std::wstring& key, const std::vector<std::wstring>& values) {
    Document& document = document_->document;
    auto& allocator = document.GetAllocator();
    // An empty vector still stores [], so the key exists afterwards and GetStringArray succeeds
    // with no elements.
    Value array(rapidjson::kArrayType);
    for (const std::wstring& value : values) array.PushBack(MakeString(value, allocator), allocator);
    SetMember(document, key, std::move(array));
}

bool JSONParser::GetValueAsString(const std::wstring& key, std::wstring& value) const {
    const Value* member = FindMember(document_->document, key);
    if (member == nullptr) return false;
    // Null gives empty text and strings come without quotes, so the number 5 and the string "5"
    // look the same to the caller.
    if (member->IsNull()) {
        value.clear();
        return true;
    }
    if (member->IsString()) {
        value.assign(UpToNul(std::wstring_view(member->GetString(), member->GetStringLength())));
        return true;
    }
    return Serialise(*member, value);
}

void JSONParser::SetValueFromJson(const std::wstring& key, const std::wstring& json) {
    Document& document = document_->document;
    // Parsed apart from the real root but in the same pool, so bad JSON returns before anything
    // reachable by key has changed.
    Document parsed(&document.GetAllocator());
    if (!ParseText(parsed, json.c_str())) return;
    SetMember(document, key, Value(parsed, document.GetAllocator()));
}

bool JSONParser::GetObjectArray(const std::wstring& key, std::vector<std::wstring>& objects) const {
    const Value* member = FindMember(document_->document, key);
    if (member == nullptr || !member->IsArray()) return false;
    for (const Value& element : member->GetArray()) {
        if (!element.IsObject()) return false;
        // Each copy has its own allocator, released at the end of the round, so this const method
        // takes nothing from the shared pool.
        Document copy;
        copy.SetObject();
        for (const auto& field : element.GetObject()) {
            copy.AddMember(Value(field.name, copy.GetAllocator()), Value(field.value, copy.GetAllocator()),
                           copy.GetAllocator());
        }
        std::wstring text;
        if (!Serialise(copy, text)) return false;
        objects.push_back(std::move(text));
    }
    return true;
}

void JSONParser::AppendJsonToArray(const std::wstring& key, const std::wstring& json) {
    Document& document = document_->document;
    Document parsed(&document.GetAllocator());
    // Parsing comes before ArrayForAppend, which would otherwise create an empty array under the
    // key even for bad JSON.
    if (!ParseText(parsed, json.c_str())) return;
    Value* array = ArrayForAppend(document, key);
    if (array == nullptr) return;
    array->PushBack(Value(parsed, document.GetAllocator()), document.GetAllocator());
}

// The root stays an object, so ToString then gives {}. Any other root is left as it is.
void JSONParser::Clear() {
    if (document_->document.IsObject()) document_->document.RemoveAllMembers();
}

bool JSONParser::IsEmpty() const {
    const Document& document = document_->document;
    // Means that no member can be reached by key, so a null root and an array such as [1,2] count
    // as empty too.
    return !document.IsObject() || document.MemberCount() == 0;
}

bool JSONParser::ToMap(std::unordered_map<std::wstring, std::wstring>& map) const {
    const Document& document = document_->document;
    if (!document.IsObject()) return false;
    for (const auto& member : document.GetObject()) {
        if (!member.value.IsString()) continue;
        // Entries already in the map stay unless a member has the same name. Names equal up to
        // their first NUL share one entry, and the later member wins.
        map[UpToNul(member.name.GetString(), member.name.GetStringLength())] =
            UpToNul(member.value.GetString(), member.value.GetStringLength());
    }
    return true;
}

}  // namespace InstallCore

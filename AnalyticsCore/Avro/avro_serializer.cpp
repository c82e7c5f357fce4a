#include "AnalyticsCore/Avro/avro_serializer.h"

#include "AnalyticsCore/Avro/TelemetrySchema.h"
#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "platform/text/TextEncoding.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <stdexcept>

namespace Orlix::Analytics {
namespace {

using rapidjson::Value;

constexpr const char* kEnvironmentSymbols[] = {"qa", "stg", "prod"};

[[noreturn]] void ThrowAvroError(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + avro_strerror());
}

void Check(int result, const char* what) {
    if (result != 0) ThrowAvroError(what);
}

// The library wants the terminating NUL counted; std::string keeps one after its last character, so text with
// inner NULs keeps them.
void SetString(avro_value_t& value, const char* text, std::size_t length) {
    std::string copy(text, length);
    Check(avro_value_set_string_len(&value, copy.c_str(), copy.size() + 1), "avro string");
}

void SetNull(avro_value_t& unionValue) {
    avro_value_t branch;
    Check(avro_value_set_branch(&unionValue, 0, &branch), "avro union");
    Check(avro_value_set_null(&branch), "avro null");
}

// Every field starts defined: required strings empty, unions on their null branch, the enum on "qa".
void ResetRecord(avro_value_t& record) {
    std::size_t count = 0;
    Check(avro_value_get_size(&record, &count), "avro record");
    for (std::size_t i = 0; i < count; ++i) {
        avro_value_t field;
        Check(avro_value_get_by_index(&record, i, &field, nullptr), "avro field");
        switch (avro_value_get_type(&field)) {
            case AVRO_STRING: SetString(field, "", 0); break;
            case AVRO_UNION: SetNull(field); break;
            case AVRO_ENUM: Check(avro_value_set_enum(&field, 0), "avro enum"); break;
            default: break;
        }
    }
}

bool FindField(avro_value_t& record, const char* name, avro_value_t& field) {
    return avro_value_get_by_name(&record, name, &field, nullptr) == 0;
}

avro_type_t SecondBranchType(avro_value_t& unionValue) {
    avro_schema_t schema = avro_value_get_schema(&unionValue);
    avro_schema_t branch = schema == nullptr ? nullptr : avro_schema_union_branch(schema, 1);
    return branch == nullptr ? AVRO_NULL : avro_typeof(branch);
}

void SetUnionMember(avro_value_t& field, const Value& member) {
    if (member.IsNull()) {
        SetNull(field);
        return;
    }
    const avro_type_t kind = SecondBranchType(field);
    avro_value_t branch;
    if (member.IsString() && kind == AVRO_STRING) {
        Check(avro_value_set_branch(&field, 1, &branch), "avro union");
        SetString(branch, member.GetString(), member.GetStringLength());
    } else if (member.IsObject() && kind == AVRO_MAP) {
        Check(avro_value_set_branch(&field, 1, &branch), "avro union");
        Check(avro_value_reset(&branch), "avro map");
        for (const auto& entry : member.GetObject()) {
            if (!entry.value.IsString()) continue;
            const std::string key(entry.name.GetString(), entry.name.GetStringLength());
            avro_value_t element;
            Check(avro_value_add(&branch, key.c_str(), &element, nullptr, nullptr), "avro map entry");
            SetString(element, entry.value.GetString(), entry.value.GetStringLength());
        }
    }
    // Numbers, booleans, arrays, and any kind the branch cannot hold, leave the field as it was.
}

int EnvironmentIndex(const std::string& symbol) {
    for (int i = 0; i < 3; ++i) {
        if (symbol == kEnvironmentSymbols[i]) return i;
    }
    return 0;
}

std::string WideToUtf8String(const std::wstring& text) {
    try {
        return platform::WideToUtf8(text);
    } catch (...) {
        CORE_LOG(4, L"A telemetry text could not be converted and is sent empty: %ls",
                 core_tech::v1::describe_current_exception().c_str());
        return {};
    }
}

}  // namespace

avro_serializer::avro_serializer(const std::wstring& environment, std::int32_t contentSchemaId, Clock clock)
    : clock_(std::move(clock)) {
    (void)contentSchemaId;
    if (environment == L"prod") {
        schemaId_ = kProdSchemaId;
    } else if (environment == L"stg") {
        schemaId_ = kStgSchemaId;
    } else {
        schemaId_ = kDefaultSchemaId;
    }
    environment_ = environment.empty() ? std::wstring(L"qa") : environment;
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    CompileEmbeddedSchema();
    CORE_LOG(6, L"[AVRO] Resolved binary schema id=%d for environment=%ls (content id ignored)", schemaId_,
             environment_.c_str());
}

void avro_serializer::CompileEmbeddedSchema() {
    // The embedded text never changes, so it is compiled once for the process and every serialiser shares the
    // schema and its value class (both are read-only after they are made, and counted with atomic operations).
    struct Compiled {
        avro_handles::UniqueSchema schema;
        avro_handles::UniqueClass iface;
        std::string error;
    };
    static const Compiled compiled = [] {
        Compiled made;
        const std::string_view text = TelemetrySchemaText();
        avro_schema_t schema = nullptr;
        if (avro_schema_from_json_length(text.data(), text.size(), &schema) != 0 || schema == nullptr) {
            made.error = avro_strerror();
            return made;
        }
        made.schema.reset(schema);
        made.iface.reset(avro_generic_class_from_schema(schema));
        return made;
    }();
    if (!compiled.schema) {
        throw std::runtime_error("avro_serializer: failed to compile embedded schema: " + compiled.error);
    }
    schema_.reset(avro_schema_incref(compiled.schema.get()));
    if (compiled.iface) iface_.reset(avro_value_iface_incref(compiled.iface.get()));
}

std::string avro_serializer::MakeUtcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const sys_days day = floor<days>(milliseconds);
    const year_month_day date{day};
    const int year = static_cast<int>(date.year());
    if (!date.ok() || year < 1 || year > 9999) return {};
    const hh_mm_ss<std::chrono::milliseconds> clock{milliseconds - day};
    char buffer[64];
    const int written = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                      static_cast<int>(clock.hours().count()),
                                      static_cast<int>(clock.minutes().count()),
                                      static_cast<int>(clock.seconds().count()),
                                      static_cast<int>(clock.subseconds().count()));
    return written > 0 ? std::string(buffer, static_cast<std::size_t>(written)) : std::string();
}

std::string avro_serializer::MakeUtcDate(std::chrono::system_clock::time_point time) {
    const std::string stamp = MakeUtcTimestamp(time);
    return stamp.empty() ? stamp : stamp.substr(0, 10);
}

std::vector<std::uint8_t> avro_serializer::AddWireHeader(std::int32_t schemaId, const std::vector<char>& encoded) {
    std::vector<std::uint8_t> wire;
    wire.reserve(kWireHeaderSize + encoded.size());
    const auto id = static_cast<std::uint32_t>(schemaId);
    wire.push_back(0x00);
    wire.push_back(static_cast<std::uint8_t>(id >> 24));
    wire.push_back(static_cast<std::uint8_t>(id >> 16));
    wire.push_back(static_cast<std::uint8_t>(id >> 8));
    wire.push_back(static_cast<std::uint8_t>(id));
    wire.insert(wire.end(), encoded.begin(), encoded.end());
    return wire;
}

std::vector<std::uint8_t> avro_serializer::Encode(const std::string& json) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        CORE_LOG(4, L"[AVRO] Failed to parse JSON payload for Avro serialization");
        throw std::runtime_error("Failed to parse JSON payload for Avro serialization");
    }
    CORE_LOG(6, L"[AVRO] Serializing payload to Avro. schemaId=%d (binary-owned), environment=%ls", schemaId_,
             environment_.c_str());

    if (!iface_) ThrowAvroError("avro class");
    avro_handles::UniqueValue array;
    Check(array.Create(iface_.get()), "avro array");
    avro_value_t record;
    Check(avro_value_append(array.Get(), &record, nullptr), "avro append");
    ResetRecord(record);

    const auto now = clock_();
    avro_value_t field;
    if (FindField(record, "timestamp", field)) {
        const auto member = document.FindMember("timestamp");
        if (member != document.MemberEnd() && member->value.IsString()) {
            SetString(field, member->value.GetString(), member->value.GetStringLength());
        } else {
            const std::string stamp = MakeUtcTimestamp(now);
            SetString(field, stamp.data(), stamp.size());
        }
    }
    if (FindField(record, "event_date", field)) {
        const auto member = document.FindMember("event_date");
        if (member != document.MemberEnd() && member->value.IsString()) {
            SetString(field, member->value.GetString(), member->value.GetStringLength());
        } else {
            const std::string date = MakeUtcDate(now);
            SetString(field, date.data(), date.size());
        }
    }
    if (FindField(record, "environment", field)) {
        const auto member = document.FindMember("environment");
        const std::string symbol = (member != document.MemberEnd() && member->value.IsString())
                                       ? std::string(member->value.GetString(), member->value.GetStringLength())
                                       : WideToUtf8String(environment_);
        Check(avro_value_set_enum(&field, EnvironmentIndex(symbol)), "avro enum");
    }

    for (const auto& member : document.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        if (name == "timestamp" || name == "event_date" || name == "environment") continue;
        if (name.find('\0') != std::string::npos || !FindField(record, name.c_str(), field)) continue;
        switch (avro_value_get_type(&field)) {
            case AVRO_UNION: SetUnionMember(field, member.value); break;
            case AVRO_STRING:
                if (member.value.IsString()) {
                    SetString(field, member.value.GetString(), member.value.GetStringLength());
                }
                break;
            default: break;
        }
    }

    std::size_t size = 0;
    Check(avro_value_sizeof(array.Get(), &size), "avro size");
    std::vector<char> encoded(size);
    avro_handles::UniqueWriter writer(avro_writer_memory(encoded.data(), static_cast<int64_t>(encoded.size())));
    if (!writer) ThrowAvroError("avro writer");
    Check(avro_value_write(writer.get(), array.Get()), "avro write");
    if (static_cast<std::size_t>(avro_writer_tell(writer.get())) != size) {
        throw std::runtime_error("avro write: encoded size differs from the computed size");
    }
    std::vector<std::uint8_t> wire = AddWireHeader(schemaId_, encoded);
    CORE_LOG(6, L"[AVRO] Encoded %u Avro bytes (+5 header) => %u total, schemaId=%d",
             static_cast<unsigned>(encoded.size()), static_cast<unsigned>(wire.size()), schemaId_);
    return wire;
}

std::vector<std::uint8_t> avro_serializer::serialize(const std::wstring& body) {
    try {
        return Encode(WideToUtf8String(body));
    } catch (const std::exception& error) {
        CORE_LOG(4, L"[AVRO] avro_serializer::serialize failed: %hs", error.what());
        throw std::runtime_error(std::string("avro_serializer::serialize failed: ") + error.what());
    }
}

}  // namespace Orlix::Analytics

// Records per second through the analytics Avro serialiser against a plain loop over the same JSON text: RapidJSON
// parse, then the Avro C API's generic values and binary writer. Both compile the schema for every record, as the
// serialiser does for every request. The ratio is the serialiser's time over the plain loop's (goal: 1.5 at most).
#include "AnalyticsCore/Avro/AvroHandles.h"
#include "AnalyticsCore/Avro/TelemetrySchema.h"
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "platform/TextEncoding.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace Orlix::Analytics;

// An installer record as the rules script posts it: about thirty members and a map of twenty attributes.
std::string RecordJson() {
    std::string json = "{\"timestamp\":\"2026-03-01T09:05:07.123Z\",\"event_date\":\"2026-03-01\",";
    const char* const fields[] = {"event_id", "session_id", "correlation_id", "publisher_id", "event_guid", "batch_id",
                                  "trigger_source", "device_id", "device_ref_id", "device_screen_resolution",
                                  "device_manufacturer_model", "device_manufacturer_name", "device_platform",
                                  "device_platform_version", "device_country_code", "device_culture_id",
                                  "device_os_timezone_name", "device_cpu_architecture", "product_name",
                                  "product_version", "product_affiliate_id", "product_install_date", "result",
                                  "action_type", "error_message", "error_code", "ui_version_name"};
    int index = 0;
    for (const char* field : fields) {
        json += "\"" + std::string(field) + "\":\"value-" + std::to_string(index++) + "-abcdefghij\",";
    }
    json += "\"environment\":\"prod\",\"additional_attributes\":{";
    for (int i = 0; i < 20; ++i) {
        json += (i == 0 ? "" : ",") + std::string("\"attribute.") + std::to_string(i) + "\":\"attribute value " +
                std::to_string(i) + "\"";
    }
    json += "}}";
    return json;
}

void SetString(avro_value_t& value, const char* text, std::size_t length) {
    std::string copy(text, length);
    avro_value_set_string_len(&value, copy.c_str(), copy.size() + 1);
}

// The plain loop's record: every field set from the document, unions on the string or map branch.
std::vector<std::uint8_t> PlainEncode(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    const std::string_view text = TelemetrySchemaText();
    avro_schema_t schema = nullptr;
    avro_schema_from_json_length(text.data(), text.size(), &schema);
    avro_handles::UniqueSchema ownedSchema(schema);
    avro_handles::UniqueClass iface(avro_generic_class_from_schema(schema));
    avro_handles::UniqueValue array;
    array.Create(iface.get());
    avro_value_t record;
    avro_value_append(array.Get(), &record, nullptr);
    std::size_t count = 0;
    avro_value_get_size(&record, &count);
    for (std::size_t i = 0; i < count; ++i) {
        avro_value_t field;
        const char* name = nullptr;
        avro_value_get_by_index(&record, i, &field, &name);
        const auto member = document.FindMember(name);
        const bool present = member != document.MemberEnd();
        avro_value_t branch;
        switch (avro_value_get_type(&field)) {
            case AVRO_STRING:
                if (present && member->value.IsString()) {
                    SetString(field, member->value.GetString(), member->value.GetStringLength());
                } else {
                    SetString(field, "", 0);
                }
                break;
            case AVRO_ENUM: avro_value_set_enum(&field, 2); break;
            case AVRO_UNION:
                if (present && member->value.IsString()) {
                    avro_value_set_branch(&field, 1, &branch);
                    SetString(branch, member->value.GetString(), member->value.GetStringLength());
                } else if (present && member->value.IsObject()) {
                    avro_value_set_branch(&field, 1, &branch);
                    for (const auto& entry : member->value.GetObject()) {
                        avro_value_t element;
                        avro_value_add(&branch, entry.name.GetString(), &element, nullptr, nullptr);
                        SetString(element, entry.value.GetString(), entry.value.GetStringLength());
                    }
                } else {
                    avro_value_set_branch(&field, 0, &branch);
                    avro_value_set_null(&branch);
                }
                break;
            default: break;
        }
    }
    std::size_t size = 0;
    avro_value_sizeof(array.Get(), &size);
    std::vector<std::uint8_t> wire(5 + size, 0);
    avro_handles::UniqueWriter writer(avro_writer_memory(reinterpret_cast<char*>(wire.data()) + 5,
                                                         static_cast<int64_t>(size)));
    avro_value_write(writer.get(), array.Get());
    return wire;
}

void BM_AvroRecordsVsPlainLoop(benchmark::State& state) {
    const std::string json = RecordJson();
    const std::wstring body = platform::Utf8ToWide(json);
    constexpr int kBatch = 200;
    double oursSeconds = 0;
    double plainSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            avro_serializer serializer(L"prod", 0);
            benchmark::DoNotOptimize(serializer.serialize(body));
        }
        oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(PlainEncode(json));
        plainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double records = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
    if (oursSeconds > 0 && plainSeconds > 0) {
        state.counters["ours_records_per_s"] = records / oursSeconds;
        state.counters["plain_records_per_s"] = records / plainSeconds;
        state.counters["time_ratio_to_plain"] = oursSeconds / plainSeconds;
    }
}
BENCHMARK(BM_AvroRecordsVsPlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

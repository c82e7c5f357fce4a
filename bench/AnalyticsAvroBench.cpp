// Records through the analytics Avro serialiser against a plain loop over the same JSON text: RapidJSON parse,
// then the Avro C API's generic values and binary writer. Both use a schema compiled once, as the serialiser does
// for the process. Batches of both alternate, each side first every other time; the comparison is of the medians
// of one batch (goal: at most 1.5x the plain loop's time).
#include "AnalyticsCore/Avro/AvroHandles.h"
#include "AnalyticsCore/Avro/TelemetrySchema.h"
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "platform/text/TextEncoding.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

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

// The schema and its value class, compiled once as the serialiser's are.
struct PlainSchema {
    PlainSchema() {
        const std::string_view text = TelemetrySchemaText();
        avro_schema_t compiled = nullptr;
        avro_schema_from_json_length(text.data(), text.size(), &compiled);
        schema.reset(compiled);
        iface.reset(avro_generic_class_from_schema(compiled));
    }
    avro_handles::UniqueSchema schema;
    avro_handles::UniqueClass iface;
};

// The plain loop's record: every field set from the document, unions on the string or map branch.
std::vector<std::uint8_t> PlainEncode(const PlainSchema& plain, const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    avro_handles::UniqueValue array;
    array.Create(plain.iface.get());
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
    const PlainSchema plain;
    constexpr int kBatch = 200;
    const auto ours = [&] {
        for (int i = 0; i < kBatch; ++i) {
            avro_serializer serializer(L"prod", 0);
            benchmark::DoNotOptimize(serializer.serialize(body));
        }
        return true;
    };
    const auto reference = [&] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(PlainEncode(plain, json));
        return true;
    };
    qdx_bench::Series oursSeries;
    qdx_bench::Series referenceSeries;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++, [&] { qdx_bench::TimeInProcess(oursSeries, ours); },
            [&] { qdx_bench::TimeInProcess(referenceSeries, reference); });
    }
    qdx_bench::ReportComparison(state, oursSeries, referenceSeries, 1 / 1.5);
    state.counters["ours_records_per_s"] = oursSeries.WallMs() > 0 ? kBatch * 1000 / oursSeries.WallMs() : 0;
    state.counters["ref_records_per_s"] = referenceSeries.WallMs() > 0 ? kBatch * 1000 / referenceSeries.WallMs() : 0;
}
BENCHMARK(BM_AvroRecordsVsPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();

#pragma once

#include "AnalyticsCore/Avro/AvroHandles.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Orlix::Analytics {

// Re-encodes a JSON object as one telemetry record: an Avro array holding the record, behind a 5-byte header
// (0x00 and the schema id, big-endian). One serialiser serves one request on one thread.
class avro_serializer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::int32_t kProdSchemaId = 100810;
    static constexpr std::int32_t kStgSchemaId = 0;
    static constexpr std::int32_t kDefaultSchemaId = 101745;
    static constexpr std::size_t kWireHeaderSize = 5;

    // The schema id follows the environment ("prod", "stg", anything else); an empty environment is "qa". The
    // content schema id is only logged: the program owns the id. Throws std::runtime_error when the embedded
    // schema does not compile. An empty clock is the system clock.
    avro_serializer(const std::wstring& environment, std::int32_t contentSchemaId, Clock clock = {});

    // The wire body; throws std::runtime_error ("avro_serializer::serialize failed: ...") for a body that is
    // not a JSON object or cannot be encoded.
    std::vector<std::uint8_t> serialize(const std::wstring& body);

    std::int32_t SchemaId() const noexcept { return schemaId_; }
    // The compiled schema, which every serialiser of the process shares.
    avro_schema_t Schema() const noexcept { return schema_.get(); }
    const std::wstring& Environment() const noexcept { return environment_; }

    // "%Y-%m-%dT%H:%M:%S.mmmZ" and "%Y-%m-%d" of a time point, UTC (empty outside years 1..9999).
    static std::string MakeUtcTimestamp(std::chrono::system_clock::time_point time);
    static std::string MakeUtcDate(std::chrono::system_clock::time_point time);

private:
    void CompileEmbeddedSchema();
    std::vector<std::uint8_t> Encode(const std::string& json);
    static std::vector<std::uint8_t> AddWireHeader(std::int32_t schemaId, const std::vector<char>& encoded);

    std::int32_t schemaId_ = kDefaultSchemaId;
    std::wstring environment_;
    avro_handles::UniqueSchema schema_;
    avro_handles::UniqueClass iface_;
    Clock clock_;
};

}  // namespace Orlix::Analytics

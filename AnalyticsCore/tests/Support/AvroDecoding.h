#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace AnalyticsCore::testing {

// Decodes a wire body with the collector's decoder (python3-avro and the schema file). The document holds either
// "avro" {"schema_id", "records"} or "avro_error".
rapidjson::Document DecodeWireBody(const std::filesystem::path& folder, const std::vector<std::uint8_t>& body);

// A member of an object as text; "<null>" for null, "<missing>" when absent, "<kind>" for other kinds.
std::string MemberText(const rapidjson::Value& object, const char* name);

}  // namespace AnalyticsCore::testing

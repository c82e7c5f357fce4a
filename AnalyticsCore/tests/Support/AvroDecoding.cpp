#include "AnalyticsCore/tests/Support/AvroDecoding.h"

#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace AnalyticsCore::testing {

rapidjson::Document DecodeWireBody(const std::filesystem::path& folder, const std::vector<std::uint8_t>& body) {
    const auto input = folder / "wire-body.bin";
    const auto output = folder / "wire-body.json";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    std::filesystem::remove(output);
    platform::ProcessOptions options;
    options.arguments = {QDX_ANALYTICS_COLLECTOR, "--decode", input.string(), "--schema", QDX_TELEMETRY_SCHEMA,
                         "--out", output.string()};
    std::error_code error;
    platform::Process process = platform::Process::Start("/usr/bin/python3", options, error);
    rapidjson::Document document;
    EXPECT_FALSE(error) << error.message();
    if (error) return document;
    const auto result = process.Wait(std::chrono::seconds(60));
    EXPECT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    std::ifstream file(output, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

std::string MemberText(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return "<not an object>";
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd()) return "<missing>";
    if (member->value.IsNull()) return "<null>";
    if (member->value.IsString()) return std::string(member->value.GetString(), member->value.GetStringLength());
    if (member->value.IsObject()) return "<object>";
    return "<other>";
}

}  // namespace AnalyticsCore::testing

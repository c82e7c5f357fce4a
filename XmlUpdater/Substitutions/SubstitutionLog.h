#pragma once

// Source text that the built-in substitution handlers give the engine log.
namespace XMLUpdater::v3 {

inline constexpr const wchar_t* kSubstitutionLogSource = L"Substitutions";

}  // namespace XMLUpdater::v3

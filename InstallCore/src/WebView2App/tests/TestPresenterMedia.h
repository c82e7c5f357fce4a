#pragma once

#include <filesystem>

namespace presenter_test_support {

// The installer's media in `media`: the build's programs and product, with the presenters' test variants (signed like
// the shipped ones) in place of the shipped presenters, which carry no page test driver.
void LayMediaWithTestPresenters(const std::filesystem::path& media);

}  // namespace presenter_test_support

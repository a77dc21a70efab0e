// Linked into the engine tests: when TARSEL_POW_VARIANT names a nonce-search variant, every test
// of the executable runs with that variant forced, so the mining-run and benchmark tests check
// each instruction set, not only the one this processor would choose. A name that is not
// runnable here fails the run rather than silently testing another variant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pow/nonce_search.h"

namespace {

class ForcedVariantEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("TARSEL_POW_VARIANT");
    if (name == nullptr || *name == '\0') return;
    if (!tarsel::pow::force_nonce_search(name)) {
      FAIL() << "TARSEL_POW_VARIANT=" << name << " is not runnable on this processor";
    }
    ASSERT_EQ(tarsel::pow::chosen_nonce_search().name, std::string(name));
  }
};

[[maybe_unused]] ::testing::Environment* const forced_variant_environment =
    ::testing::AddGlobalTestEnvironment(new ForcedVariantEnvironment);

}  // namespace

// Seeded random command programs run against the store and a plain model of
// Redis semantics (the same driver as the fuzz target).
#define LEDIS_FUZZ_NO_ENTRY
#include "fuzz/ledis_commands.cpp"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(LedisModel, RandomProgramsAgreeWithModel) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> program(3000);
    for (auto& b : program) b = static_cast<uint8_t>(rng());
    std::string why = ledis_fuzz::RunProgram(program.data(), program.size());
    ASSERT_EQ(why, "") << "seed " << seed;
  }
}

}  // namespace

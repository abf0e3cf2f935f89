// Seed corpora of the fuzz targets: run with FUZZ_WRITE_SEEDS=<folder>, a
// target that has seeds writes them there and exits.
#pragma once

#include <fstream>
#include <string>

namespace fuzz_seeds {

inline void PutSeed(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << bytes;
}

}  // namespace fuzz_seeds

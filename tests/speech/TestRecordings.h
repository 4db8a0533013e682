// The speech tests' recordings: pocketsphinx-testdata's raw clips (16 kHz, 16-bit, mono).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvelle::speech::testdata {

inline const std::string kTestData = "/usr/share/pocketsphinx/test/data/";

// The samples of a raw clip; empty when it cannot be read.
inline std::vector<int16_t> readRaw(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace orvelle::speech::testdata

/*
 * Parses the fuzzer's bytes as a container of each type and aborts when the sections returned
 * break a promise about their size or content.
 */
#include <algorithm>

#include "fuzz/check.h"
#include "store/model_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_qim;
  constexpr size_t kHeaderBytes = 283;

  // Every type, and the first value that names none.
  for (uint32_t value = 0; value <= std::size(kModelFileTraits); ++value) {
    const auto type = static_cast<ModelFileType>(value);
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    const ErrorCode parsed = ParseModelContainer(type, data, size, &first, &second);
    fuzz::Check(first.size() + second.size() <= size, "no more is allocated than the file holds");
    // The parser must also cope with a caller that wants neither section.
    ParseModelContainer(type, data, size, nullptr, nullptr);
    if (Failed(parsed)) continue;

    // Sections of 100 and 50 bytes need a file of at least 433. This check comes first because it
    // keeps the comparison below inside the data.
    fuzz::Check(kHeaderBytes + first.size() + second.size() <= size, "sections lie in the file");
    fuzz::Check(type == ModelFileType::CORE_ML ||
                    std::equal(second.begin(), second.end(), data + kHeaderBytes + first.size()),
                "weights come back as stored");
  }
  return 0;
}

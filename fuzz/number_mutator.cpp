// A description states each dimension in several places, and the engine refuses it unless they
// agree, so changing bytes seldom gives a new network that runs. Half of the mutations therefore
// give one of the text's numbers a new value, in one place or wherever it occurs.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

std::vector<std::string_view> FindNumbers(std::string_view text) {
  constexpr std::string_view kDigits = "0123456789";
  std::vector<std::string_view> numbers;
  for (size_t start = text.find_first_of(kDigits); start != std::string_view::npos;) {
    const size_t end = text.find_first_not_of(kDigits, start);
    numbers.push_back(text.substr(start, end - start));
    start = text.find_first_of(kDigits, end);
  }
  return numbers;
}

int64_t PickValue(std::minstd_rand& random) {
  constexpr int64_t kLimits[] = {-1, 100, 255, 4096, 65536, INT32_MAX, INT32_MIN, UINT32_MAX};
  if (random() % 4 == 0) return kLimits[random() % std::size(kLimits)];
  return std::uniform_int_distribution<int64_t>(0, 33)(random);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  std::minstd_rand random(seed);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> numbers = FindNumbers(text);
  if (numbers.empty() || random() % 2 == 0) return LLVMFuzzerMutate(data, size, maxSize);

  const std::string_view chosen = numbers[random() % numbers.size()];
  const std::string value = std::to_string(PickValue(random));
  const bool everywhere = random() % 2 == 0;
  std::string mutated;
  const char* copied = text.data();
  for (const std::string_view number : numbers) {
    if (everywhere ? number != chosen : number.data() != chosen.data()) continue;
    mutated.append(copied, number.data()).append(value);
    copied = number.data() + number.size();
  }
  mutated.append(copied, text.data() + size);

  if (mutated.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(mutated.begin(), mutated.end(), data);
  return mutated.size();
}

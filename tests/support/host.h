#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "qimFramework.h"

namespace ns_qim::test {

// An application's view of the library: an interface object and the lines of its log. Only one
// host lives at a time, and it goes before the sandbox that it uses.
class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  qimInterface* Interface() const { return interface; }
  qimInterface* operator->() const { return interface; }

  // CreateMethod, and unless that fails a wait until that many more loads have ended, well or not.
  ErrorCode CreateAndWait(MethodId id, MethodFlags flags, int loads = 1) const;
  ErrorCode Bind(MethodId id, const std::vector<void*>& pointers) const;
  static std::vector<std::string> Log();
  static void ClearLog();

 private:
  qimInterface* interface = nullptr;
};

// A frame of one plane that owns its bytes; the region is the whole frame.
struct Image {
  Image(int32_t width, int32_t height, PixelFormat format = PIXEL_BGRA, int32_t rowPadding = 0);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  uint8_t* Pixel(int32_t x, int32_t y) { return &bytes[y * frame.strides[0] + x * pixelSize]; }

  int32_t pixelSize;
  std::vector<uint8_t> bytes;
  VideoFrame frame{};
};

// Floats or bytes, and the record that describes them.
template <typename Element>
struct Buffer {
  explicit Buffer(size_t count, Element fill = {}) : values(count, fill) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool All(Element value) const { return std::ranges::count(values, value) == std::ssize(values); }

  std::vector<Element> values;
  TensorDesc desc{std::is_same_v<Element, float> ? TensorType::F32 : TensorType::U8, values.data(),
                  static_cast<uint32_t>(values.size())};
};

}  // namespace ns_qim::test

#include "runtime/layout.h"

#include <gtest/gtest.h>

namespace ns_qim::test {
namespace {

using runtime::DataType;
using runtime::Layout;
using runtime::Shape;
using runtime::Tensor;

template <class T>
void Number(Tensor& tensor) {
  for (int64_t i = 0; i < tensor.Count(); ++i) tensor.Data<T>()[i] = static_cast<T>(i % 251);
}

template <class T>
void ExpectChannelsLast(const Tensor& source, const Tensor& target, const Shape& shape) {
  const int64_t channels = shape[1];
  const int64_t positions = source.Count() / (shape[0] * channels);
  for (int64_t i = 0; i < source.Count(); ++i) {
    const int64_t batch = i / (channels * positions);
    const int64_t channel = i / positions % channels;
    const int64_t position = i % positions;
    const int64_t moved = (batch * positions + position) * channels + channel;
    ASSERT_EQ(target.Data<T>()[moved], source.Data<T>()[i]) << "element " << i;
  }
}

// Elements are moved as words of their width; T is one of that width.
template <class T>
void ExpectRoundTrip(DataType type, const Shape& shape) {
  Tensor source(type, shape);
  Number<T>(source);
  const Tensor moved = runtime::TransposedConstant(source, Layout::CHANNELS_LAST);
  ExpectChannelsLast<T>(source, moved, shape);
  EXPECT_EQ(runtime::TransposedConstant(moved, Layout::ROW_MAJOR).bytes, source.bytes);
}

// Sizes below, at and beyond the blocks in which the copy works, two and three channels, which
// it interleaves and splits apart, planes and pixels that lie 4 KiB or more apart, either way
// round and with rims on both sides, and every element width.
TEST(Transpose, PutsEveryElementWhereChannelsLastExpectsItAndBack) {
  for (const Shape& shape : std::vector<Shape>{{1, 3, 2, 2},
                                               {2, 17, 5, 7},
                                               {1, 16, 16},
                                               {1, 33, 1, 40},
                                               {2, 67, 9, 15},
                                               {2, 3, 9, 11},
                                               {1, 2, 5, 13},
                                               {1, 19, 65, 67},
                                               {1, 1030, 3, 5}}) {
    for (const DataType type :
         {DataType::FLOAT, DataType::INT64, DataType::UINT8, DataType::INT16, DataType::BOOL}) {
      SCOPED_TRACE(testing::Message() << "rank " << shape.size() << ", channels " << shape[1]
                                      << ", width " << runtime::ElementSize(type));
      switch (runtime::ElementSize(type)) {
        case 1:
          ExpectRoundTrip<uint8_t>(type, shape);
          break;
        case 2:
          ExpectRoundTrip<uint16_t>(type, shape);
          break;
        case 4:
          ExpectRoundTrip<float>(type, shape);
          break;
        default:
          ExpectRoundTrip<int64_t>(type, shape);
      }
    }
  }
}

TEST(Transpose, IsNeededOnlyWhereChannelsAndPositionsBothExceedOne) {
  EXPECT_TRUE(runtime::LayoutsAgree({1, 64, 1, 1}));
  EXPECT_TRUE(runtime::LayoutsAgree({4, 1, 8, 8}));
  EXPECT_TRUE(runtime::LayoutsAgree({5, 7}));
  EXPECT_FALSE(runtime::LayoutsAgree({1, 2, 1, 3}));
  EXPECT_EQ(runtime::PhysicalShape({1, 2, 3, 4}, Layout::CHANNELS_LAST), (Shape{1, 3, 4, 2}));
}

}  // namespace
}  // namespace ns_qim::test

/*
 * Checks that loaded weights describe the caller's buffer, and that a failed load gives an empty
 * record.
 */
#include "store/resource_files.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

TEST(ResourceFiles, TheRecordCountsTheCallersBytesOrIsEmpty) {
  const Sandbox sandbox;
  sandbox.InstallResource("134.20250101.bin", {1, 2, 3, 4, 5});
  sandbox.InstallResource("lipsync_weights.bin", {});

  // No such id, no such file and an empty file.
  for (const uint32_t id : {134, 103, 108}) {
    Bytes bytes;
    // Id 136 finds the file named 134, while 134 is no id. The count is 5 bytes, not floats,
    // despite the type F32.
    TensorDesc weights = LoadResourceWeights(136, bytes);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(weights.type == TensorType::F32 && weights.data == bytes.data());
    EXPECT_EQ(weights.count, 5U);

    weights = LoadResourceWeights(id, bytes);
    EXPECT_TRUE(weights.type == TensorType::F32 && !weights.data && weights.count == 0) << id;
  }
}

}  // namespace
}  // namespace ns_qim::test

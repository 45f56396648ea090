// A network's states, its threads, and what it costs besides time.

#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.h>

#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/lipsync_net_descriptor.h"
#include "tests/engine/mkl/loaded_graph.h"
#include "tests/support/codes.h"

extern "C" int omp_get_max_threads();
extern "C" void omp_set_num_threads(int count);

namespace {

thread_local bool insidePrimitive = false;
thread_local size_t ownAllocations = 0;
thread_local size_t failingAllocation = 0;  // Counted like ownAllocations; 0 for none.
// Runs in place of the next primitive.
thread_local std::function<dnnl_status_t()> standIn;

}  // namespace

// The linker sends this program's calls to these two.
extern "C" decltype(dnnl_primitive_execute) __real_dnnl_primitive_execute;
extern "C" dnnl_status_t __wrap_dnnl_primitive_execute(const_dnnl_primitive_t primitive,
                                                       dnnl_stream_t stream, int count,
                                                       const dnnl_exec_arg_t* arguments) {
  if (standIn) return std::exchange(standIn, nullptr)();
  insidePrimitive = true;
  const dnnl_status_t status = __real_dnnl_primitive_execute(primitive, stream, count, arguments);
  insidePrimitive = false;
  return status;
}

extern "C" void* __real__Znwm(size_t size);  // operator new
extern "C" void* __wrap__Znwm(size_t size) {
  if (!insidePrimitive && ++ownAllocations == failingAllocation) throw std::bad_alloc();
  return __real__Znwm(size);
}

namespace ns_qim::test {
namespace {

// Hand detection and lip sync are the graphs whose primitives need scratch memory.
template <typename Graph>
struct Model {
  ErrorCode Run() { return network.Run(tensors); }

  Graph graph;
  std::vector<float> weights = SeededWeights(graph);
  NamedValues inputs = SeededInputs(graph);
  TensorMap tensors = TensorsOf(inputs);
  MKLNetwork network{ModelOf(graph, weights)};
};
using Lipsync = Model<LipsyncNetDescriptor>;
using HandDetection = Model<HandDetectionNetDescriptor>;

auto ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

TEST(MKLNetwork, LoadsOnceAndSurvivesBadInputs) {
  Lipsync model;
  EXPECT_CODE(model.Run(), 0xFFFFFFF3);
  ASSERT_CODE(model.network.Init(), kSuccess);
  const void* buffer = model.network.outputs.at("bs").data;
  EXPECT_CODE(model.network.Init(), kSuccess);

  EXPECT_CODE(model.network.Run({}), 0xFFD1FFBF);
  EXPECT_TRUE(model.network.IsReady());
  EXPECT_CODE(model.Run(), kSuccess);
  EXPECT_EQ(model.network.outputs.at("bs").data, buffer);
}

TEST(MKLNetwork, AFailedLoadIsFinal) {
  LipsyncNetDescriptor graph;
  std::vector<float> weights(ParameterCount(graph) - 1);
  MKLNetwork network(ModelOf(graph, weights));
  EXPECT_CODE(network.Init(), 0xFC24FF00);
  EXPECT_CODE(network.Init(), 0xFC15FF00);
  EXPECT_CODE(network.Run({}), 0xFBCFFF00);
}

TEST(MKLNetwork, RunningOutOfMemoryAnywhereInALoadIsACode) {
  Lipsync model;
  for (size_t failing = 1;; failing += 1 + failing / 4) {
    MKLNetwork network(ModelOf(model.graph, model.weights));
    ownAllocations = 0;
    failingAllocation = failing;
    const ErrorCode result = network.Init();
    failingAllocation = 0;
    if (ownAllocations < failing) {
      EXPECT_CODE(result, kSuccess);
      EXPECT_GT(failing, 100U);
      return;
    }
    ASSERT_CODE(result, 0xFC24FF00) << "allocation " << failing;
  }
}

TEST(MKLNetwork, AFailedRunIsFinal) {
  const std::pair<uint32_t, dnnl_status_t (*)()> faults[] = {
      {0xFBEAFF00, [] { return dnnl_out_of_memory; }},
      {0xFBE4FF00, []() -> dnnl_status_t { throw std::runtime_error("fault"); }},
      {0xFBDFFF00, []() -> dnnl_status_t { throw std::bad_alloc(); }},
  };
  for (const auto& [code, fault] : faults) {
    Lipsync model;
    ASSERT_CODE(model.network.Init(), kSuccess);
    standIn = fault;
    EXPECT_CODE(model.Run(), code);
    EXPECT_CODE(model.Run(), 0xFBCFFF00);
    EXPECT_EQ(model.network.errorText, "");
  }
}

TEST(MKLNetwork, IsBusyDuringARun) {
  Lipsync model;
  ASSERT_CODE(model.network.Init(), kSuccess);
  standIn = [&] {
    EXPECT_CODE(model.Run(), 0xFBD4FF00);
    EXPECT_CODE(model.network.Init(), 0xFC1AFF00);
    return dnnl_success;
  };
  EXPECT_CODE(model.Run(), kSuccess);
  EXPECT_FALSE(standIn);
}

// As a method does it: the load thread ends, and the host has been calling all along.
template <typename AnyModel>
void LoadElsewhereAndRun(const NamedValues& expected, int runs) {
  AnyModel model;
  std::thread loader([&] { EXPECT_CODE(model.network.Init(), kSuccess); });
  ErrorCode result = kStillLoading;
  while ((result = model.Run()) == kStillLoading) std::this_thread::yield();
  loader.join();
  ASSERT_CODE(result, kSuccess);
  for (int run = 0; run < runs; ++run) {
    ASSERT_CODE(model.Run(), kSuccess);
    ASSERT_EQ(OutputsOf(model.network), expected);
  }
}

template <typename AnyModel>
NamedValues ResultOnOneThread() {
  AnyModel model;
  EXPECT_CODE(model.network.Init(), kSuccess);
  EXPECT_CODE(model.Run(), kSuccess);
  return OutputsOf(model.network);
}

TEST(MKLNetwork, RunsAfterItsLoadThreadHasEnded) {
  LoadElsewhereAndRun<HandDetection>(ResultOnOneThread<HandDetection>(), 1);
  LoadElsewhereAndRun<Lipsync>(ResultOnOneThread<Lipsync>(), 1);
}

TEST(MKLNetwork, NetworksRunAtOnceWithoutDisturbingEachOther) {
  const NamedValues hands = ResultOnOneThread<HandDetection>();
  const NamedValues lips = ResultOnOneThread<Lipsync>();
  std::vector<std::jthread> hosts;
  for (int i = 0; i < 2; ++i) {
    hosts.emplace_back([&] { LoadElsewhereAndRun<HandDetection>(hands, 20); });
    hosts.emplace_back([&] { LoadElsewhereAndRun<Lipsync>(lips, 500); });
  }
}

TEST(MKLNetwork, StartsNoThreadAndLeavesTheHostsSettings) {
  omp_set_num_threads(3);
  ASSERT_EQ(dnnl_set_primitive_cache_capacity(77), dnnl_success);
  const auto threads = ThreadCount();
  HandDetection model;
  ASSERT_CODE(model.network.Init(), kSuccess);
  EXPECT_EQ(omp_get_max_threads(), 3);
  ASSERT_CODE(model.Run(), kSuccess);
  EXPECT_EQ(omp_get_max_threads(), 3);
  EXPECT_EQ(ThreadCount(), threads);
  int capacity = 0;
  dnnl_get_primitive_cache_capacity(&capacity);
  EXPECT_EQ(capacity, 77);
}

TEST(MKLNetwork, BeginsNoLoadOnceTheProcessIsExiting) {
  // Registered first, so it runs after oneDNN's static objects have gone.
  std::atexit([] {
    if (Lipsync().network.Init() != Code(0xFC2AFF00)) std::_Exit(EXIT_FAILURE);
  });
  EXPECT_CODE(Lipsync().network.Init(), kSuccess);
}

template <typename AnyModel>
size_t AllocationsInARun() {
  AnyModel model;
  EXPECT_CODE(model.network.Init(), kSuccess);
  EXPECT_GT(std::exchange(ownAllocations, 0), 0U);
  const ErrorCode result = model.Run();
  const size_t count = ownAllocations;
  EXPECT_CODE(result, kSuccess);
  return count;
}

TEST(MKLNetwork, AllocatesNothingOfItsOwnInARun) {
  EXPECT_EQ(AllocationsInARun<HandDetection>(), 0U);
  EXPECT_EQ(AllocationsInARun<Lipsync>(), 0U);
}

}  // namespace
}  // namespace ns_qim::test

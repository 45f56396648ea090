// A prepared graph: steps over values in one arena, run as often as a host likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "runtime/operator.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Frees a block of AllocateAligned, which lies in the heap's block at `start`.
struct AlignedDelete {
  void* start = nullptr;
  void operator()(std::byte* block) const;
};
using AlignedBlock = std::unique_ptr<std::byte[], AlignedDelete>;

// Zeroed, at a multiple of 64 bytes. Memory that the heap takes anew from the system is zero
// already and left untouched, so that a load does not fault in the pages that only runs write.
AlignedBlock AllocateAligned(size_t bytes);

// Where a value's elements lie during a run.
struct ValueStorage {
  DataType type = DataType::FLOAT;
  Shape shape;  // As it lies in memory.
  const Tensor* constant = nullptr;
  size_t buffer = 0;  // Otherwise, this buffer of the arena.
};

struct ProgramStep {
  std::unique_ptr<Step> step;
  std::vector<int32_t> inputs;  // Values, or kAbsent.
  std::vector<int32_t> outputs;
  // With rank-padded shapes for a step that broadcasts by position.
  std::vector<Shape> inputShapes;
  std::vector<Shape> outputShapes;
};

// Owns the constants, the steps and their memory. Running allocates nothing, takes no lock and
// starts no thread.
class Program {
 public:
  // The constants must outlive the values that point into them; the steps, in the order of
  // execution, read and write only the values named. Throws std::bad_alloc.
  Program(std::vector<std::unique_ptr<Tensor>> constants, std::vector<ValueStorage> values,
          std::vector<ProgramStep> steps, std::span<const size_t> bufferOffsets, size_t arenaBytes,
          size_t scratchBytes);

  // False when a step reported a failed run: the values are then not to be trusted.
  [[nodiscard]] bool Run();

  // A value's memory: writable for the inputs before a run, readable for anything after.
  TensorView View(int32_t value) const;

  size_t ArenaBytes() const { return arenaBytes; }

 private:
  struct BoundStep {
    Step* step;
    std::span<const TensorView> inputs;
    std::span<const TensorView> outputs;
  };

  std::vector<std::unique_ptr<Tensor>> constants;
  std::vector<ValueStorage> values;
  std::vector<ProgramStep> steps;
  size_t arenaBytes;
  size_t scratchBytes;
  AlignedBlock arena;
  AlignedBlock scratch;
  std::vector<std::byte*> buffers;
  std::vector<TensorView> views;  // Those of all steps, back to back.
  std::vector<BoundStep> bound;
};

}  // namespace ns_qim::runtime

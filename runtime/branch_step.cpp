/*
 * Runs one of two prepared programs, picked by a boolean on each run. Construction binds both
 * programs once, recording the addresses of their inputs and results, so a run only copies bytes
 * in, runs the picked program and copies bytes out.
 */
#include "runtime/branch_step.h"

#include <cstring>
#include <utility>

namespace ns_qim::runtime {
namespace {

size_t BytesOf(const TensorView& view) {
  return static_cast<size_t>(view.Count()) * ElementSize(view.type);
}

void CopyBytes(void* to, const void* from, size_t bytes) {
  // std::memcpy must not be given null pointers even for zero bytes, so empty values skip it.
  if (bytes > 0) std::memcpy(to, from, bytes);
}

class BranchStep final : public Step {
 public:
  BranchStep(BranchProgram whenTrue, BranchProgram whenFalse) {
    Bind(branches[0], std::move(whenTrue));
    Bind(branches[1], std::move(whenFalse));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    // Any nonzero byte counts as true and picks index 0, where the constructor binds whenTrue.
    const Bound& branch = branches[inputs[0].Data<const uint8_t>()[0] != 0 ? 0 : 1];
    for (const Filled& input : branch.inputs) {
      // The size is the branch input's own, so the operand must hold at least that many bytes.
      CopyBytes(input.to, inputs[input.operand].data, input.bytes);
    }
    // A failure inside the branch is counted on this thread already, which fails the enclosing run.
    static_cast<void>(branch.program.program->Run());
    for (size_t i = 0; i < outputs.size(); ++i) {
      // Here the enclosing output sets the size, and results pair with outputs by position.
      CopyBytes(outputs[i].data, branch.results[i], BytesOf(outputs[i]));
    }
  }

 private:
  struct Filled {
    void* to;
    size_t operand;
    size_t bytes;
  };
  struct Bound {
    BranchProgram program;
    std::vector<Filled> inputs;
    // Point into the memory of `program`, so they are valid only while it lives.
    std::vector<const void*> results;
  };

  // The arena of a program stays where it is, so its views are taken once.
  static void Bind(Bound& bound, BranchProgram program) {
    bound.program = std::move(program);
    const Program& run = *bound.program.program;
    for (size_t i = 0; i < bound.program.inputs.size(); ++i) {
      const TensorView view = run.View(bound.program.inputs[i]);
      bound.inputs.push_back({view.data, bound.program.operands[i], BytesOf(view)});
    }
    for (const int32_t output : bound.program.outputs) {
      bound.results.push_back(run.View(output).data);
    }
  }

  Bound branches[2];
};

}  // namespace

std::unique_ptr<Step> MakeBranchStep(BranchProgram whenTrue, BranchProgram whenFalse) {
  return std::make_unique<BranchStep>(std::move(whenTrue), std::move(whenFalse));
}

}  // namespace ns_qim::runtime

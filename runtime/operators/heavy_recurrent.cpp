// LSTM, GRU and RNN layers in either direction or both.
//
// For each direction the input's contribution to every gate of every step is one matrix
// product over the whole sequence, biases included; each step then adds the hidden state's
// product with the recurrent weights and updates the states row by row. Batch entries whose
// sequence has ended keep their states and write zeros to Y.
#include <algorithm>
#include <optional>
#include <string>

#include "runtime/element_types.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_activation.h"
#include "runtime/operators/heavy_cells.h"
#include "runtime/operators/heavy_gemm.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

enum class Cell { RNN, GRU, LSTM };

struct CellRow {
  Cell cell;
  int64_t gates;
  std::span<const std::string_view> activations;  // Those a direction uses when none are named.
  size_t outputs;
};

constexpr std::string_view kLstmDefaults[] = {"Sigmoid", "Tanh", "Tanh"};
constexpr std::string_view kGruDefaults[] = {"Sigmoid", "Tanh"};
constexpr std::string_view kRnnDefaults[] = {"Tanh"};

constexpr CellRow kLstm = {Cell::LSTM, 4, kLstmDefaults, 3};
constexpr CellRow kGru = {Cell::GRU, 3, kGruDefaults, 2};
constexpr CellRow kRnn = {Cell::RNN, 1, kRnnDefaults, 2};

// Operands in the order the node lists them.
enum Operand : size_t { X, W, R, B, SEQUENCE_LENS, INITIAL_H, INITIAL_C, P };

constexpr size_t RoundFloats(size_t count) { return (count + 15) / 16 * 16; }

struct Layer {
  CellRow row = kRnn;
  int64_t sequence = 0, batch = 0, input = 0, hidden = 0, directions = 1;
  bool reverseOnly = false;
  bool batchFirst = false;
  bool inputForget = false;
  bool linearBeforeReset = false;
  float clip = 0;
  std::vector<Activation> activations;  // row.activations.size() per direction.

  int64_t GateWidth() const { return row.gates * hidden; }
  bool Reversed(int64_t direction) const { return reverseOnly || direction == 1; }
  // Row of the input (and of the projection) for step t of batch entry b.
  int64_t InputRow(int64_t t, int64_t b) const {
    return batchFirst ? b * sequence + t : t * batch + b;
  }
  // Offset of (direction, b) in Y_h, Y_c and the initial states.
  int64_t StateOffset(int64_t direction, int64_t b) const {
    return (batchFirst ? b * directions + direction : direction * batch + b) * hidden;
  }
  int64_t OutputOffset(int64_t t, int64_t direction, int64_t b) const {
    return (batchFirst ? (b * sequence + t) * directions + direction
                       : (t * directions + direction) * batch + b) *
           hidden;
  }
};

// Scratch, in floats, laid out by Layer alone.
struct Scratch {
  size_t projection, recurrent, state, cell, reset, candidate, spare, gemm, total;

  explicit Scratch(const Layer& l) {
    const auto rows = static_cast<size_t>(l.sequence * l.batch);
    const auto width = static_cast<size_t>(l.GateWidth());
    const auto states = static_cast<size_t>(l.batch * l.hidden);
    projection = 0;
    recurrent = projection + RoundFloats(rows * width);
    state = recurrent + RoundFloats(static_cast<size_t>(l.batch) * width);
    cell = state + RoundFloats(states);
    reset = cell + RoundFloats(states);
    candidate = reset + RoundFloats(states);
    spare = candidate + RoundFloats(states);
    gemm = spare + RoundFloats(static_cast<size_t>(l.hidden));
    total = gemm + std::max(GemmScratchFloats(l.sequence * l.batch, l.GateWidth(), l.input),
                            GemmScratchFloats(l.batch, l.GateWidth(), l.hidden));
  }
};

// The weights of one direction, packed when known at load.
struct DirectionWeights {
  std::optional<PackedPanels> input;      // W transposed: input x gates.
  std::optional<PackedPanels> recurrent;  // R transposed; for GRU the update and reset gates.
  std::optional<PackedPanels> candidate;  // For GRU, the candidate gate's part of R.
};

class RecurrentStep final : public Step {
 public:
  RecurrentStep(Layer layer, const Tensor* w, const Tensor* r)
      : l_(std::move(layer)), w_(w), r_(r), packed_(static_cast<size_t>(l_.directions)) {}

  // Packed once the step is kept, which a primitive library's claim or folding at load spares.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    for (int64_t d = 0; d < l_.directions; ++d) {
      DirectionWeights& packed = packed_[static_cast<size_t>(d)];
      if (w_) {
        packed.input.emplace(InputWeights(w_->Data<float>(), d), l_.GateWidth(), l_.input, false);
      }
      if (r_) {
        packed.recurrent.emplace(RecurrentWeights(r_->Data<float>(), d), RecurrentWidth(),
                                 l_.hidden, false);
        if (l_.row.cell == Cell::GRU) {
          packed.candidate.emplace(CandidateWeights(r_->Data<float>(), d), l_.hidden, l_.hidden,
                                   false);
        }
      }
    }
    packedAll_ = true;
  }

  bool ReadsAtRun(size_t input) const override {
    const bool packed = packedAll_ && ((input == W && w_) || (input == R && r_));
    return !packed;
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override;

 private:
  MatrixRef InputWeights(const float* w, int64_t d) const {
    return {w + d * l_.GateWidth() * l_.input, 1, l_.input};
  }
  MatrixRef RecurrentWeights(const float* r, int64_t d) const {
    return {r + d * l_.GateWidth() * l_.hidden, 1, l_.hidden};
  }
  MatrixRef CandidateWeights(const float* r, int64_t d) const {
    return {r + (d * l_.GateWidth() + 2 * l_.hidden) * l_.hidden, 1, l_.hidden};
  }
  // Gates whose recurrent product is taken at once: for GRU without the candidate.
  int64_t RecurrentWidth() const {
    return l_.row.cell == Cell::GRU ? 2 * l_.hidden : l_.GateWidth();
  }

  void RunDirection(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
                    float* scratch, int64_t d) const;
  // The input's share of every gate of every step, with the biases.
  void Project(std::span<const TensorView> inputs, const float* bias, float* projection,
               float* gemm, int64_t d) const;
  void LoadStates(const float* node, float* states, int64_t d) const;
  void StoreStates(const float* states, float* node, int64_t d) const;

  Layer l_;
  const Tensor* w_;  // Each where it is known at load.
  const Tensor* r_;
  std::vector<DirectionWeights> packed_;  // Empty panels until the step is finished.
  bool packedAll_ = false;
};

const float* Optional(std::span<const TensorView> inputs, size_t index) {
  return inputs.size() > index ? inputs[index].Data<const float>() : nullptr;
}

void RecurrentStep::Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
                        std::span<std::byte> scratch) {
  if (outputs[0].data) std::fill_n(outputs[0].Data<float>(), outputs[0].Count(), 0.0f);
  for (int64_t d = 0; d < l_.directions; ++d) {
    RunDirection(inputs, outputs, reinterpret_cast<float*>(scratch.data()), d);
  }
}

void RecurrentStep::Project(std::span<const TensorView> inputs, const float* bias,
                            float* projection, float* gemm, int64_t d) const {
  // Both biases go in, but the candidate's recurrent one when GRU resets after its product.
  const int64_t width = l_.GateWidth();
  const int64_t joined = l_.row.cell == Cell::GRU && l_.linearBeforeReset ? 2 * l_.hidden : width;
  for (int64_t row = 0; row < l_.sequence * l_.batch; ++row) {
    float* line = projection + row * width;
    for (int64_t j = 0; j < width; ++j) {
      line[j] = bias ? bias[j] + (j < joined ? bias[width + j] : 0.0f) : 0.0f;
    }
  }
  const DirectionWeights& packed = packed_[static_cast<size_t>(d)];
  // Packed weights are not handed to the step, whose view of them then has no data.
  const StridedPanels strided(
      packed.input ? MatrixRef{} : InputWeights(inputs[W].Data<const float>(), d), false);
  Gemm(l_.sequence * l_.batch, width, l_.input,
       StridedPanels({inputs[X].Data<const float>(), l_.input, 1}, true),
       packed.input ? static_cast<const PanelSource&>(*packed.input) : strided, 1, true, projection,
       width, gemm);
}

void RecurrentStep::RunDirection(std::span<const TensorView> inputs,
                                 std::span<const TensorView> outputs, float* scratch,
                                 int64_t d) const {
  const Scratch at(l_);
  const int64_t hidden = l_.hidden;
  const int64_t width = l_.GateWidth();
  float* projection = scratch + at.projection;
  float* recurrent = scratch + at.recurrent;
  float* state = scratch + at.state;
  float* cell = scratch + at.cell;
  float* reset = scratch + at.reset;
  float* candidate = scratch + at.candidate;
  float* spare = scratch + at.spare;
  float* gemm = scratch + at.gemm;
  const float* bias = Optional(inputs, B);
  if (bias) bias += d * 2 * width;
  Project(inputs, bias, projection, gemm, d);
  LoadStates(Optional(inputs, INITIAL_H), state, d);
  LoadStates(l_.row.cell == Cell::LSTM ? Optional(inputs, INITIAL_C) : nullptr, cell, d);

  const CellFunctions functions = {
      &l_.activations[static_cast<size_t>(d) * l_.row.activations.size()], l_.clip, hidden};
  const float* peephole = l_.row.cell == Cell::LSTM ? Optional(inputs, P) : nullptr;
  if (peephole) peephole += d * 3 * hidden;
  const float* resetBias = bias ? bias + width + 2 * hidden : nullptr;
  const TensorView* lengths = inputs.size() > SEQUENCE_LENS && inputs[SEQUENCE_LENS].data
                                  ? &inputs[SEQUENCE_LENS]
                                  : nullptr;
  const auto length = [&](int64_t b) {
    return lengths ? std::clamp<int64_t>(IntegerAt(lengths->type, lengths->data, b), 0, l_.sequence)
                   : l_.sequence;
  };
  // The time that step s reads and writes for batch entry b, while its sequence lasts.
  const auto time = [&](int64_t s, int64_t b) { return l_.Reversed(d) ? length(b) - 1 - s : s; };
  const DirectionWeights& packed = packed_[static_cast<size_t>(d)];
  const bool recurrentPacked = packed.recurrent.has_value();
  const StridedPanels recurrentStrided(
      recurrentPacked ? MatrixRef{} : RecurrentWeights(inputs[R].Data<const float>(), d), false);
  const StridedPanels candidateStrided(
      recurrentPacked ? MatrixRef{} : CandidateWeights(inputs[R].Data<const float>(), d), false);
  const PanelSource& recurrentWeights =
      packed.recurrent ? static_cast<const PanelSource&>(*packed.recurrent) : recurrentStrided;
  const PanelSource& candidateWeights =
      packed.candidate ? static_cast<const PanelSource&>(*packed.candidate) : candidateStrided;
  const bool gru = l_.row.cell == Cell::GRU;
  const bool resetAfter = gru && l_.linearBeforeReset;

  for (int64_t s = 0; s < l_.sequence; ++s) {
    const StridedPanels states({state, hidden, 1}, true);
    Gemm(l_.batch, RecurrentWidth(), hidden, states, recurrentWeights, 1, false, recurrent, width,
         gemm);
    if (resetAfter) {
      Gemm(l_.batch, hidden, hidden, states, candidateWeights, 1, false, recurrent + 2 * hidden,
           width, gemm);
    }
    for (int64_t b = 0; b < l_.batch; ++b) {
      float* gates = recurrent + b * width;
      float* h = state + b * hidden;
      if (s >= length(b)) {
        std::fill_n(reset + b * hidden, hidden, 0.0f);  // Read by the product below, unused.
        continue;
      }
      const float* projected = projection + l_.InputRow(time(s, b), b) * width;
      if (l_.row.cell == Cell::RNN) StepRnn(functions, projected, gates, h);
      if (l_.row.cell == Cell::LSTM) {
        StepLstm(functions, l_.inputForget, peephole, projected, gates, cell + b * hidden, h,
                 spare);
      }
      if (gru) GruGates(functions, projected, gates, h, reset + b * hidden);
    }
    if (gru && !resetAfter) {
      Gemm(l_.batch, hidden, hidden, StridedPanels({reset, hidden, 1}, true), candidateWeights, 1,
           false, candidate, hidden, gemm);
    }
    for (int64_t b = 0; gru && b < l_.batch; ++b) {
      if (s >= length(b)) continue;
      const float* gates = recurrent + b * width;
      GruCandidate(
          functions, resetAfter, resetBias, projection + l_.InputRow(time(s, b), b) * width, gates,
          resetAfter ? gates + 2 * hidden : candidate + b * hidden, state + b * hidden, spare);
    }
    for (int64_t b = 0; outputs[0].data && b < l_.batch; ++b) {
      if (s >= length(b)) continue;
      std::copy_n(state + b * hidden, hidden,
                  outputs[0].Data<float>() + l_.OutputOffset(time(s, b), d, b));
    }
  }
  if (outputs.size() > 1) StoreStates(state, outputs[1].Data<float>(), d);
  if (outputs.size() > 2) StoreStates(cell, outputs[2].Data<float>(), d);
}

// The states of direction d move between the node's layout and rows of their own. An absent
// initial state is zeros; an absent output is skipped.
void RecurrentStep::LoadStates(const float* node, float* states, int64_t d) const {
  for (int64_t b = 0; b < l_.batch; ++b) {
    float* row = states + b * l_.hidden;
    if (node) {
      std::copy_n(node + l_.StateOffset(d, b), l_.hidden, row);
    } else {
      std::fill_n(row, l_.hidden, 0.0f);
    }
  }
}

void RecurrentStep::StoreStates(const float* states, float* node, int64_t d) const {
  for (int64_t b = 0; node && b < l_.batch; ++b) {
    std::copy_n(states + b * l_.hidden, l_.hidden, node + l_.StateOffset(d, b));
  }
}

void RequireShape(const PrepareContext& context, size_t index, const Shape& shape,
                  std::string_view what) {
  if (!context.HasInput(index)) return;
  const ValueInfo& info = context.Input(index);
  // Lengths are INT32 in the standard; INT64 is taken too, as some exporters write it.
  const bool typed = index == SEQUENCE_LENS
                         ? info.type == DataType::INT32 || info.type == DataType::INT64
                         : info.type == DataType::FLOAT;
  if (!typed || info.shape != shape) {
    context.Refuse(std::string(what) + " does not have the shape or type the layer needs");
  }
}

std::unique_ptr<Step> PrepareRecurrent(PrepareContext& context, const CellRow& row) {
  Layer l;
  l.row = row;
  const ValueInfo& x = context.Input(X);
  const ValueInfo& w = context.Input(W);
  const ValueInfo& r = context.Input(R);
  if (x.type != DataType::FLOAT || x.shape.size() != 3 || w.shape.size() != 3 ||
      r.shape.size() != 3) {
    context.Refuse("the input and weights must be float tensors of rank 3");
  }
  const int64_t layout = context.Int("layout", 0);
  if (layout != 0 && layout != 1)
    context.Refuse("layout " + std::to_string(layout) + " is not supported");
  l.batchFirst = layout == 1;
  l.sequence = x.shape[l.batchFirst ? 1 : 0];
  l.batch = x.shape[l.batchFirst ? 0 : 1];
  l.input = x.shape[2];
  const std::string direction = context.String("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    context.Refuse("direction '" + direction + "' is not supported");
  }
  l.directions = direction == "bidirectional" ? 2 : 1;
  l.reverseOnly = direction == "reverse";
  l.hidden = context.Int("hidden_size", w.shape[1] / row.gates);
  if (l.hidden < 1 || l.hidden > w.shape[1]) {
    context.Refuse("hidden_size " + std::to_string(l.hidden) + " does not fit the weights");
  }
  RequireShape(context, W, {l.directions, l.GateWidth(), l.input}, "W");
  RequireShape(context, R, {l.directions, l.GateWidth(), l.hidden}, "R");
  RequireShape(context, B, {l.directions, 2 * l.GateWidth()}, "B");
  RequireShape(context, SEQUENCE_LENS, {l.batch}, "sequence_lens");
  if (context.HasInput(SEQUENCE_LENS) && context.Input(SEQUENCE_LENS).constant) {
    // Lengths known only at run are bounded to the sequence instead.
    for (const int64_t length : context.ConstantInts(SEQUENCE_LENS)) {
      if (length < 0 || length > l.sequence) {
        context.Refuse("sequence_lens holds " + std::to_string(length) + " for a sequence of " +
                       std::to_string(l.sequence));
      }
    }
  }
  const Shape states = l.batchFirst ? Shape{l.batch, l.directions, l.hidden}
                                    : Shape{l.directions, l.batch, l.hidden};
  RequireShape(context, INITIAL_H, states, "initial_h");
  if (row.cell == Cell::LSTM) {
    RequireShape(context, INITIAL_C, states, "initial_c");
    RequireShape(context, P, {l.directions, 3 * l.hidden}, "P");
    l.inputForget = context.Int("input_forget", 0) != 0;
  }
  if (row.cell == Cell::GRU) l.linearBeforeReset = context.Int("linear_before_reset", 0) != 0;
  if (context.FindAttribute("clip")) {
    l.clip = context.Float("clip", 0);
    if (!(l.clip > 0)) context.Refuse("clip must be positive");
  }
  l.activations = ReadActivations(context, row.activations, l.directions);

  if (context.OutputCount() > row.outputs) context.Refuse("too many outputs");
  for (size_t o = 0; o < context.OutputCount(); ++o) {
    context.SetOutput(o, DataType::FLOAT,
                      o == 0 ? (l.batchFirst ? Shape{l.batch, l.sequence, l.directions, l.hidden}
                                             : Shape{l.sequence, l.directions, l.batch, l.hidden})
                             : states);
  }
  context.AddWork(
      WorkProduct({l.directions, l.sequence, l.batch, l.GateWidth(), l.input + l.hidden + 8}));
  context.RequestScratch(Scratch(l).total * sizeof(float));
  return std::make_unique<RecurrentStep>(std::move(l), w.constant, r.constant);
}

}  // namespace

std::unique_ptr<Step> PrepareLstm(PrepareContext& context) {
  return PrepareRecurrent(context, kLstm);
}
std::unique_ptr<Step> PrepareGru(PrepareContext& context) {
  return PrepareRecurrent(context, kGru);
}
std::unique_ptr<Step> PrepareRnn(PrepareContext& context) {
  return PrepareRecurrent(context, kRnn);
}

}  // namespace ns_qim::runtime

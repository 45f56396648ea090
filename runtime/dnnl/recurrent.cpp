// LSTM, GRU and RNN as the library's recurrent primitives, one per direction. Each direction reads
// and writes its own slice of the states and of Y, (sequence, direction, batch, hidden), in place.
// The library orders an LSTM's gates (input, forget, cell, output) where the standard has (input,
// output, forget, cell), and adds the two biases of a gate as one; the weights are rearranged at
// load. Only the standard activations are claimed, without clipping, peepholes or coupled gates.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/gated_recurrence.h"
#include "runtime/dnnl/node_window.h"

namespace ns_qim::runtime {
namespace {

enum Operand : size_t { X, W, R, B, SEQUENCE_LENS, INITIAL_H, INITIAL_C, PEEPHOLES };
enum Result : size_t { Y, Y_H, Y_C };

struct Cell {
  std::string_view op;
  int64_t gates;
  std::vector<std::string_view> activations;  // Of one direction, as the standard has them.
  // The standard's gate for each of the library's, in the library's order.
  std::vector<int64_t> gateOrder;
};

const Cell kCells[] = {
    {"LSTM", 4, {"Sigmoid", "Tanh", "Tanh"}, {0, 2, 3, 1}},
    {"GRU", 3, {"Sigmoid", "Tanh"}, {0, 1, 2}},
    {"RNN", 1, {"Tanh"}, {0}},
};

struct Layer {
  const Cell* cell = nullptr;
  int64_t sequence = 0, batch = 0, input = 0, hidden = 0, directions = 1;
  bool reverse = false;  // Of a single direction.
  bool linearBeforeReset = false;
  std::vector<dnnl::algorithm> activations;  // Of an RNN, by direction.
};

dnnl::algorithm RnnActivation(std::string_view name) {
  if (name == "Tanh") return dnnl::algorithm::eltwise_tanh;
  if (name == "Relu") return dnnl::algorithm::eltwise_relu;
  if (name == "Sigmoid") return dnnl::algorithm::eltwise_logistic;
  PrepareContext::Refuse("activation " + std::string(name) + " is left to the plain operator");
}

Layer Read(const PrepareContext& context) {
  Layer layer;
  for (const Cell& cell : kCells) {
    if (cell.op == context.OpType()) layer.cell = &cell;
  }
  const Shape& x = context.Input(X).shape;
  const Shape& w = context.Input(W).shape;
  if (!layer.cell || context.Input(X).type != DataType::FLOAT || x.size() != 3 || w.size() != 3) {
    PrepareContext::Refuse("only FLOAT sequences are claimed");
  }
  if (context.Int("layout", 0) != 0 || context.FindAttribute("clip") ||
      context.FindAttribute("activation_alpha") || context.FindAttribute("activation_beta") ||
      context.Int("input_forget", 0) != 0 || context.HasInput(PEEPHOLES)) {
    PrepareContext::Refuse(
        "batch-first layouts, clipping, peepholes and coupled gates are "
        "left to the plain operator");
  }
  layer.sequence = x[0];
  layer.batch = x[1];
  layer.input = x[2];
  layer.directions = w[0];
  layer.hidden = w[1] / layer.cell->gates;
  const std::string direction = context.String("direction", "forward");
  layer.reverse = direction == "reverse";
  if ((direction == "bidirectional") != (layer.directions == 2) ||
      context.Int("hidden_size", layer.hidden) != layer.hidden ||
      w[1] != layer.cell->gates * layer.hidden || w[2] != layer.input) {
    PrepareContext::Refuse("the weights do not fit");
  }
  layer.linearBeforeReset = context.Int("linear_before_reset", 0) != 0;

  std::vector<std::string> names = context.FindAttribute("activations")
                                       ? context.FindAttribute("activations")->strings
                                       : std::vector<std::string>();
  const size_t perDirection = layer.cell->activations.size();
  for (int64_t d = 0; d < layer.directions; ++d) {
    for (size_t i = 0; i < perDirection; ++i) {
      const size_t at = d * perDirection + i;
      const std::string_view name = at < names.size() ? names[at] : layer.cell->activations[i];
      if (layer.cell->op == "RNN") {
        layer.activations.push_back(RnnActivation(name));
      } else if (name != layer.cell->activations[i]) {
        PrepareContext::Refuse("activation " + std::string(name) +
                               " is left to the plain operator");
      }
    }
  }
  if (!names.empty() && names.size() != perDirection * layer.directions) {
    PrepareContext::Refuse("the activations do not fit the directions");
  }
  if (context.HasInput(SEQUENCE_LENS)) {
    for (const int64_t length : context.ConstantInts(SEQUENCE_LENS)) {
      if (length != layer.sequence) PrepareContext::Refuse("sequences of several lengths");
    }
  }
  return layer;
}

using dnnl::memory;

Desc StateDesc(const Layer& layer) {
  return FloatDesc({1, 1, layer.batch, layer.hidden}, Format::ldnc);
}

// The weights of one direction, (gates x hidden, columns) row-major, as the library's plain
// (1, 1, columns, gates, hidden).
std::vector<float> Rearranged(const Layer& layer, const float* block, int64_t columns) {
  const int64_t gates = layer.cell->gates;
  const int64_t hidden = layer.hidden;
  std::vector<float> result(columns * gates * hidden);
  // A transposition, in tiles that keep the lines of both sides in the cache, which a walk along
  // either side alone does not for a large layer.
  constexpr int64_t kTile = 16;
  for (int64_t g = 0; g < gates; ++g) {
    const float* gate = block + layer.cell->gateOrder[g] * hidden * columns;
    for (int64_t h0 = 0; h0 < hidden; h0 += kTile) {
      for (int64_t c0 = 0; c0 < columns; c0 += kTile) {
        for (int64_t c = c0; c < std::min(columns, c0 + kTile); ++c) {
          for (int64_t h = h0; h < std::min(hidden, h0 + kTile); ++h) {
            result[(c * gates + g) * hidden + h] = gate[h * columns + c];
          }
        }
      }
    }
  }
  return result;
}

// The weights of direction d, (gates x hidden, columns) row-major, in the library's layout
// (1, 1, columns, gates, hidden) as `expected` has it. Where that is strided without blocks, as
// the library's own is with rows a little longer than gates x hidden, the library transposes each
// run of gates that keeps its order on both sides straight from the graph's constant into the
// step's block: a transposition of our own into a copy, which the library then copied again, took
// most of a recurrent layer's load. Blocked layouts convert from such a copy.
Place ConvertedWeights(StepBuilder& builder, const Layer& layer, const float* weights,
                       int64_t columns, int64_t d, const Desc& expected) {
  const int64_t gates = layer.cell->gates;
  const int64_t hidden = layer.hidden;
  const float* block = weights + d * gates * hidden * columns;
  const dnnl_memory_desc_t& layout = expected.data;
  if (layout.format_kind != dnnl_blocked || layout.format_desc.blocking.inner_nblks != 0 ||
      layout.offset0 != 0) {
    return builder.Converted(FloatDesc({1, 1, columns, gates, hidden}, Format::ldigo),
                             Rearranged(layer, block, columns), expected);
  }
  const auto& strides = layout.format_desc.blocking.strides;
  const Dims libraryStrides(strides, strides + layout.ndims);
  const Place into = builder.Owned(expected.get_size() / sizeof(float));
  const int64_t all = columns * gates * hidden;
  for (int64_t g = 0; g < gates;) {
    int64_t run = 1;
    while (g + run < gates && layer.cell->gateOrder[g + run] == layer.cell->gateOrder[g] + run) {
      ++run;
    }
    const Dims dims{1, 1, columns, run, hidden};
    const Desc given(dims, memory::data_type::f32, Dims{all, all, 1, hidden * columns, columns});
    Place at = into;
    at.offset = g * libraryStrides[3] * sizeof(float);
    builder.ConvertInto(at, given, Floats(block + layer.cell->gateOrder[g] * hidden * columns),
                        Desc(dims, memory::data_type::f32, libraryStrides));
    g += run;
  }
  return into;
}

// B holds the input's biases of all gates, then the recurrence's. A GRU that resets before its
// linear part keeps the recurrence's bias of the candidate apart, as a fourth.
std::vector<float> Biases(const Layer& layer, const float* biases, int64_t d, int64_t count) {
  const int64_t gates = layer.cell->gates;
  const int64_t hidden = layer.hidden;
  std::vector<float> result(count * hidden);
  if (!biases) return result;
  const float* input = biases + d * 2 * gates * hidden;
  const float* recurrent = input + gates * hidden;
  for (int64_t g = 0; g < gates; ++g) {
    const int64_t from = layer.cell->gateOrder[g] * hidden;
    const bool apart = layer.linearBeforeReset && g == gates - 1;
    for (int64_t h = 0; h < hidden; ++h) {
      result[g * hidden + h] = input[from + h] + (apart ? 0.0f : recurrent[from + h]);
      if (apart) result[gates * hidden + h] = recurrent[from + h];
    }
  }
  return result;
}

template <class Descriptor>
Descriptor Describe(const Layer& layer, int64_t d, const Desc& source, const Desc& result,
                    const Desc& weights, const Desc& recurrence, const Desc& bias) {
  const dnnl::rnn_direction direction = layer.reverse || d == 1
                                            ? dnnl::rnn_direction::unidirectional_right2left
                                            : dnnl::rnn_direction::unidirectional_left2right;
  const Desc state = StateDesc(layer);
  const dnnl::primitive_attr attributes = PrimitiveContext::Attributes();
  constexpr auto kInference = dnnl::prop_kind::forward_inference;
  if constexpr (std::is_same_v<Descriptor, dnnl::lstm_forward::primitive_desc>) {
    return {{kInference, direction, source, state, state, weights, recurrence, bias, result, state,
             state},
            attributes,
            SharedEngine(),
            /*allow_empty=*/true};
  } else if constexpr (std::is_same_v<Descriptor, dnnl::gru_forward::primitive_desc> ||
                       std::is_same_v<Descriptor, dnnl::lbr_gru_forward::primitive_desc>) {
    return {{kInference, direction, source, state, weights, recurrence, bias, result, state},
            attributes,
            SharedEngine(),
            /*allow_empty=*/true};
  } else {
    return {{kInference, layer.activations[d], direction, source, state, weights, recurrence, bias,
             result, state},
            attributes,
            SharedEngine(),
            /*allow_empty=*/true};
  }
}

template <class Descriptor>
void AddDirection(StepBuilder& builder, const PrepareContext& context, const Layer& layer,
                  int64_t d, const std::array<Place, 3>& results) {
  const int64_t gates = layer.cell->gates;
  const int64_t biasGates = gates + (layer.linearBeforeReset ? 1 : 0);
  const Desc source = FloatDesc({layer.sequence, layer.batch, layer.input}, Format::tnc);
  // Y is (sequence, direction, batch, hidden): this direction's rows lie apart.
  const int64_t step = layer.directions * layer.batch * layer.hidden;
  const Desc result({layer.sequence, layer.batch, layer.hidden}, memory::data_type::f32,
                    Dims{step, layer.hidden, 1});
  const Desc weights = FloatDesc({1, 1, layer.input, gates, layer.hidden}, Format::any);
  const Desc recurrence = FloatDesc({1, 1, layer.hidden, gates, layer.hidden}, Format::any);
  const Desc bias = FloatDesc({1, 1, biasGates, layer.hidden}, Format::ldgo);
  const Descriptor descriptor =
      Describe<Descriptor>(layer, d, source, result, weights, recurrence, bias);
  if (!descriptor) PrepareContext::Refuse("oneDNN has no kernel for it");

  std::vector<float> b =
      Biases(layer, context.HasInput(B) ? ConstantFloats(context, B) : nullptr, d, biasGates);
  // This direction's slice of the states, and of each row of Y.
  const size_t stateBytes = d * layer.batch * layer.hidden * sizeof(float);
  StepBuilder::Arguments arguments{
      {DNNL_ARG_SRC_LAYER, InputPlace(X)},
      {DNNL_ARG_WEIGHTS_LAYER, ConvertedWeights(builder, layer, ConstantFloats(context, W),
                                                layer.input, d, descriptor.weights_layer_desc())},
      {DNNL_ARG_WEIGHTS_ITER, ConvertedWeights(builder, layer, ConstantFloats(context, R),
                                               layer.hidden, d, descriptor.weights_iter_desc())},
      {DNNL_ARG_BIAS, builder.Converted(bias, std::move(b), bias)},
      {DNNL_ARG_DST_LAYER, results[Y]},
      {DNNL_ARG_DST_ITER, results[Y_H]}};
  arguments[4].second.offset += stateBytes;
  arguments[5].second.offset += stateBytes;
  // Absent initial states are zeros, which the step keeps for itself.
  const Place zeros = builder.Owned(layer.batch * layer.hidden);
  const auto initial = [&](size_t operand) {
    return context.HasInput(operand) ? InputPlace(operand, stateBytes) : zeros;
  };
  arguments.emplace_back(DNNL_ARG_SRC_ITER, initial(INITIAL_H));
  if (layer.cell->op == "LSTM") {
    Place cell = results[Y_C];
    cell.offset += stateBytes;
    arguments.emplace_back(DNNL_ARG_SRC_ITER_C, initial(INITIAL_C));
    arguments.emplace_back(DNNL_ARG_DST_ITER_C, cell);
  }
  builder.Add(descriptor, arguments);
}

void AddLibraryDirections(StepBuilder& builder, const PrepareContext& context, const Layer& layer,
                          const std::array<Place, 3>& results) {
  for (int64_t d = 0; d < layer.directions; ++d) {
    if (layer.cell->op == "LSTM") {
      AddDirection<dnnl::lstm_forward::primitive_desc>(builder, context, layer, d, results);
    } else if (layer.cell->op == "GRU" && layer.linearBeforeReset) {
      AddDirection<dnnl::lbr_gru_forward::primitive_desc>(builder, context, layer, d, results);
    } else if (layer.cell->op == "GRU") {
      AddDirection<dnnl::gru_forward::primitive_desc>(builder, context, layer, d, results);
    } else {
      AddDirection<dnnl::vanilla_rnn_forward::primitive_desc>(builder, context, layer, d, results);
    }
  }
}

// X (rows, depth) by every direction's W, (columns, depth) row-major, with a bias into `result`,
// (rows, columns). As a 1 x 1 convolution over the rows, whose direct kernel reads weights
// blocked at load, where the library's matrix product repacks them on every run: measured on one
// AVX2 core, 64 rows by 256 x 768 weights took 0.258 ms as a convolution and 0.298 as a product.
void AddProjection(StepBuilder& builder, const float* weights, int64_t rows, int64_t depth,
                   int64_t columns, std::vector<float> bias, const Place& result) {
  constexpr std::string_view kDirectKernel = "jit_1x1";
  const Desc biasDesc = FloatDesc({columns}, Format::x);
  const dnnl::convolution_forward::primitive_desc convolution(
      {dnnl::prop_kind::forward_inference,
       dnnl::algorithm::convolution_direct,
       FloatDesc({1, depth, 1, rows}, Format::nhwc),
       FloatDesc({columns, depth, 1, 1}, Format::any),
       biasDesc,
       FloatDesc({1, columns, 1, rows}, Format::nhwc),
       {1, 1},
       {0, 0},
       {0, 0}},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  if (convolution && std::string_view(convolution.impl_info_str()).starts_with(kDirectKernel)) {
    builder.Add(
        convolution,
        {{DNNL_ARG_SRC, InputPlace(X)},
         {DNNL_ARG_WEIGHTS, builder.Converted(FloatDesc({columns, depth, 1, 1}, Format::oihw),
                                              weights, convolution.weights_desc())},
         {DNNL_ARG_BIAS, builder.Converted(biasDesc, std::move(bias), biasDesc)},
         {DNNL_ARG_DST, result}});
    return;
  }
  const Desc productBias = FloatDesc({1, columns}, Format::ab);
  const dnnl::matmul::primitive_desc product(
      {FloatDesc({rows, depth}, Format::ab), FloatDesc({depth, columns}, Format::any), productBias,
       FloatDesc({rows, columns}, Format::ab)},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  RequireFastKernel(product);
  const Desc givenWeights({depth, columns}, memory::data_type::f32, Dims{1, depth});
  builder.Add(product,
              {{DNNL_ARG_SRC, InputPlace(X)},
               {DNNL_ARG_WEIGHTS, builder.Converted(givenWeights, weights, product.weights_desc())},
               {DNNL_ARG_BIAS, builder.Converted(productBias, std::move(bias), productBias)},
               {DNNL_ARG_DST, result}});
}

// A GRU that resets after its recurrent product, as PyTorch's does, and an LSTM with the standard
// activations, by our own recurrence where the processor has it: the library's kernel takes each
// step's product through a general matrix product, which reads the recurrent weights in the same
// order every step, and computes the gates in passes of their own. The input's share of every step
// and direction is one product first. Measured on one AVX2 core, 64 steps of a GRU of 256 units
// took 1.18 ms by the library's kernel and 0.88 ms so, the product included.
bool RunsOwnRecurrence(const Layer& layer) {
  return HasOwnGatedRecurrence() &&
         ((layer.cell->op == "GRU" && layer.linearBeforeReset) || layer.cell->op == "LSTM");
}

// The biases of direction d as the recurrence reads them, in the order of the gates of W: the
// input's and the recurrence's summed, but for a GRU's candidate, whose recurrent bias the
// recurrence adds itself (`apart`, padded to whole blocks).
struct OwnBiases {
  std::vector<float> projection;
  std::vector<float> apart;
};

OwnBiases OwnBiasesOf(const Layer& layer, const float* biases, int64_t d) {
  const int64_t gates = layer.cell->gates;
  const int64_t hidden = layer.hidden;
  const bool lstm = layer.cell->op == "LSTM";
  OwnBiases result{
      std::vector<float>(gates * hidden),
      std::vector<float>(
          lstm ? 0 : (hidden + kGatedBlockUnits - 1) / kGatedBlockUnits * kGatedBlockUnits)};
  if (!biases) return result;
  const float* input = biases + d * 2 * gates * hidden;
  const float* recurrent = input + gates * hidden;
  for (int64_t i = 0; i < gates * hidden; ++i) {
    const bool candidate = !lstm && i >= (gates - 1) * hidden;
    result.projection[i] = input[i] + (candidate ? 0.0f : recurrent[i]);
    if (candidate) result.apart[i - (gates - 1) * hidden] = recurrent[i];
  }
  return result;
}

void AddOwnRecurrence(StepBuilder& builder, const PrepareContext& context, const Layer& layer,
                      const std::array<Place, 3>& results) {
  const int64_t hidden = layer.hidden;
  const int64_t gates = layer.cell->gates;
  const bool lstm = layer.cell->op == "LSTM";
  const int64_t width = gates * hidden;  // Of a direction's gates.
  const int64_t columns = layer.directions * width;
  const int64_t rows = layer.sequence * layer.batch;
  const float* biases = context.HasInput(B) ? ConstantFloats(context, B) : nullptr;
  std::vector<float> projectionBias;
  std::vector<std::vector<float>> apartBiases;
  for (int64_t d = 0; d < layer.directions; ++d) {
    OwnBiases own = OwnBiasesOf(layer, biases, d);
    projectionBias.insert(projectionBias.end(), own.projection.begin(), own.projection.end());
    apartBiases.push_back(std::move(own.apart));
  }
  const Place projected = builder.Scratch(rows * columns * sizeof(float));
  AddProjection(builder, ConstantFloats(context, W), rows, layer.input, columns,
                std::move(projectionBias), projected);

  const Place zeros = builder.Owned(layer.batch * hidden);
  const float* recurrence = ConstantFloats(context, R);
  for (int64_t d = 0; d < layer.directions; ++d) {
    const float* r = recurrence + d * width * hidden;
    const Place packed = builder.Filled(
        PackedRecurrenceFloats(gates, hidden),
        [r, gates, hidden](auto block) { PackRecurrence(r, gates, hidden, block.data()); });
    const size_t apartFloats = apartBiases[d].size();
    const Place apartBias =
        lstm ? zeros : builder.Filled(apartFloats, [kept = std::move(apartBiases[d])](auto block) {
          std::ranges::copy(kept, block.begin());
        });
    // This direction's slice of the states, and of each row of Y.
    const size_t stateBytes = d * layer.batch * hidden * sizeof(float);
    Place y = results[Y];
    Place last = results[Y_H];
    Place cell = results[Y_C];
    y.offset += stateBytes;
    last.offset += stateBytes;
    cell.offset += stateBytes;
    const auto initial = [&](size_t operand) {
      return context.HasInput(operand) ? InputPlace(operand, stateBytes) : zeros;
    };
    const Place initialCell = lstm ? initial(INITIAL_C) : zeros;
    const int64_t stateStride = layer.directions * layer.batch * hidden;
    const bool reverse = layer.reverse || d == 1;
    const int64_t steps = layer.sequence, batch = layer.batch;
    builder.AddPlain({projected, packed, apartBias, initial(INITIAL_H), y, last, initialCell, cell},
                     [=, offset = d * width](std::span<std::byte* const> addresses) {
                       const auto floats = [&](size_t i) {
                         return reinterpret_cast<float*>(addresses[i]);
                       };
                       const GatedSequence run{.steps = steps,
                                               .batch = batch,
                                               .hidden = hidden,
                                               .reverse = reverse,
                                               .projected = floats(0) + offset,
                                               .projectedStride = columns,
                                               .packed = floats(1),
                                               .initial = floats(3),
                                               .states = floats(4),
                                               .stateStride = stateStride,
                                               .candidateBias = floats(2),
                                               .cell = floats(7)};
                       if (lstm) {
                         // The cell runs in its result, from a copy of the initial one.
                         std::copy_n(floats(6), batch * hidden, run.cell);
                         RunLstmSequence(run);
                       } else {
                         RunGatedSequence(run);
                       }
                       const int64_t final = reverse ? 0 : steps - 1;
                       std::copy_n(floats(4) + final * stateStride, batch * hidden, floats(5));
                     });
  }
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const Layer layer = Read(context);
  for (const size_t operand : {INITIAL_H, INITIAL_C}) {
    if (context.HasInput(operand) &&
        context.Input(operand).shape != Shape{layer.directions, layer.batch, layer.hidden}) {
      PrepareContext::Refuse("an initial state does not fit");
    }
  }
  StepBuilder builder;
  // Results that nothing reads may have no memory; the library writes them all.
  const int64_t stateFloats = layer.directions * layer.batch * layer.hidden;
  std::array<Place, 3> results;
  std::vector<int64_t> outputCounts;
  for (size_t o = 0; o < 3; ++o) {
    const int64_t floats = o == Y ? layer.sequence * stateFloats : stateFloats;
    const size_t bytes = floats * sizeof(float);
    if (o < context.OutputCount()) {
      results[o] = builder.SparedOutput(o, 0, bytes);
      outputCounts.push_back(floats);
    } else {
      results[o] = builder.Scratch(bytes);
    }
  }
  if (RunsOwnRecurrence(layer)) {
    AddOwnRecurrence(builder, context, layer, results);
  } else {
    AddLibraryDirections(builder, context, layer, results);
  }
  std::vector<int64_t> inputCounts;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    inputCounts.push_back(context.HasInput(i) ? ElementCount(context.Input(i).shape) : -1);
  }
  return builder.Build(context, std::move(inputCounts), std::move(outputCounts));
}

}  // namespace

std::unique_ptr<Step> ClaimRecurrent(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime

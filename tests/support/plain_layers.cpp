/*
 * Computes each kind of layer with direct loops over tensors kept in dimension order. Window
 * describes one axis, Windows pairs two of them and checks the declared shape, and FilterPlanes
 * runs the loops over images, channels and groups that convolution and deconvolution share. Layers
 * with weights draw them from a common WeightReader, so they have to be called in the order in
 * which the weights are stored. Shapes that do not fit end in an exception, mostly through
 * Require.
 */
#include "tests/support/plain_layers.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace ns_qim::test {
namespace {

double Sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// The number of elements between two neighbours along an axis.
size_t StrideOf(const Shape& shape, size_t axis) {
  // For {2, 3, 4, 5}, axis 1 gives 4 * 5 = 20, the size of a plane. The last axis leaves an empty
  // span, whose product is 1.
  Require(axis < shape.size(), "no such axis");
  return ElementCount(std::span(shape).subspan(axis + 1));
}

// Where the value at `index` of a tensor lies in memory of that layout.
size_t PlaceInLayout(size_t index, const Shape& shape, TensorLayout layout) {
  if (layout != LAYOUT_NHWC) return index;
  // In the shape {1, 3, 2, 2}, index 5 is pixel 1 of channel 1. Its place is (0 * 4 + 1) * 3 + 1 =
  // 4, since the channels of a pixel lie next to each other.
  const size_t channels = shape.at(1);
  const size_t pixels = StrideOf(shape, 1);
  const size_t image = index / pixels / channels;
  return (image * pixels + index % pixels) * channels + index / pixels % channels;
}

// A window that slides along one axis of a wide image and gives one cell of a narrow image per
// position. A convolution or pooling goes from wide to narrow, a deconvolution the other way.
struct Window {
  int kernel, stride, padBegin, padEnd, dilation;

  int Positions(int wideSize) const {
    Require(stride > 0, "a stride is not positive");
    // A kernel of 3 with stride 2 and padding 1 on both sides gives (5 + 2 - 2 - 1) / 2 + 1 = 3
    // positions on a size of 5. The division drops the remainder, so a size of 6 also gives 3.
    return (wideSize + padBegin + padEnd - dilation * (kernel - 1) - 1) / stride + 1;
  }
  // Outside the wide image for a tap in the padding.
  int Cell(int position, int tap) const { return position * stride - padBegin + tap * dilation; }
};

struct Windows {
  Windows(const Shape& wide, const Shape& narrow, Window rows, Window columns)
      : rows(rows), columns(columns), height(wide.at(2)), width(wide.at(3)) {
    // The narrow channel count is compared with itself, so only the batch, the rank and the two
    // plane sizes are tested here. Callers check the channels where they matter.
    Require(
        narrow == Shape{wide[0], narrow.at(1), rows.Positions(height), columns.Positions(width)},
        "outShape does not follow from the window");
  }

  // Calls visit(tap, cell) with the index in the kernel and the index in the wide plane of each tap
  // of the window at (y, x) that is not in the padding.
  template <typename Visit>
  void ForEachTap(int y, int x, Visit visit) const {
    for (int ky = 0; ky < rows.kernel; ++ky) {
      for (int kx = 0; kx < columns.kernel; ++kx) {
        const int row = rows.Cell(y, ky);
        const int column = columns.Cell(x, kx);
        // Padding is skipped instead of being read as zero. Sums come out the same, and pooling
        // can tell real cells from padding, so a maximum of negative values stays negative.
        if (row < 0 || row >= height || column < 0 || column >= width) continue;
        visit(ky * columns.kernel + kx, row * width + column);
      }
    }
  }

  Window rows, columns;
  int height, width;
};

// Fills each plane of the output with its bias plus whatever addPlane(source, filter, sums) adds
// for each input plane of its group.
template <typename AddPlane>
PlainTensor FilterPlanes(const PlainTensor& input, const Shape& outShape, int groups, int taps,
                         bool hasBias, WeightReader& reader, AddPlane addPlane) {
  const int inChannels = input.shape[1];
  const int outChannels = outShape[1];
  // Both channel counts must divide evenly, or the integer divisions below would assign planes to
  // the wrong group.
  Require(inChannels % groups == 0 && outChannels % groups == 0, "groups do not divide channels");
  const int perGroup = inChannels / groups;
  // The filters come before the bias in the weight list, and swapping the two calls would misread
  // both. They are ordered by output channel, then input plane within the group, then tap.
  const auto filters = reader.Take({outChannels, perGroup, taps});
  const auto bias = hasBias ? reader.Take({outChannels}) : std::span<const float>();

  PlainTensor output(outShape);
  size_t next = 0;
  for (int n = 0; n < outShape[0]; ++n) {
    for (int o = 0; o < outChannels; ++o) {
      // Starting from the bias adds it once per output value, however many input planes follow.
      std::vector<double> sums(StrideOf(outShape, 1), hasBias ? bias[o] : 0);
      // With 4 channels in, 6 out and 2 groups, output channel 4 belongs to group 4 / 3 = 1 and so
      // reads planes 2 and 3 of its image.
      const int firstPlane = n * inChannels + o / (outChannels / groups) * perGroup;
      const size_t planeSize = StrideOf(input.shape, 1);
      for (int i = 0; i < perGroup; ++i) {
        // The callback gets bare pointers, so nothing checks its accesses. It relies on Windows to
        // keep each cell inside the plane.
        addPlane(&input[(firstPlane + i) * planeSize], &filters[(o * perGroup + i) * taps],
                 sums.data());
      }
      // Rounding to float waits until all planes are summed. The loops run in dimension order, so
      // a running index is enough.
      for (const double sum : sums) output[next++] = static_cast<float>(sum);
    }
  }
  return output;
}

double ActivationOf(const ActivationParams& params, double x) {
  // For ReLU, alpha is the slope below zero: 0 gives the plain rectifier, and 0.1 turns -2 into
  // -0.2.
  switch (params.activationType) {
    case ACTIVATION_ReLU:
      return x > 0 ? x : params.alpha * x;
    case ACTIVATION_ReLU6:
      return std::clamp(x, 0.0, 6.0);
    case ACTIVATION_Sigmoid:
      return Sigmoid(x);
    case ACTIVATION_Tanh:
      return std::tanh(x);
    case ACTIVATION_Linear:
      return params.alpha * x + params.beta;
    default:
      throw std::runtime_error("the engine does not run this activation");
  }
}

}  // namespace

void Require(bool condition, const std::string& complaint) {
  if (!condition) throw std::runtime_error(complaint);
}

size_t ElementCount(std::span<const int32_t> shape) {
  size_t count = 1;
  for (const int32_t size : shape) {
    // This check comes before the multiplication because a negative size would turn into a huge
    // unsigned factor. An empty shape passes and counts as 1, which StrideOf needs for the last
    // axis.
    if (size <= 0) throw std::runtime_error("a dimension is not positive");
    count *= size;
  }
  return count;
}

PlainTensor::PlainTensor(const Shape& shape)
    : shape(shape), values(std::make_shared<std::vector<float>>(ElementCount(shape))) {}

PlainTensor FromLayout(const std::vector<float>& values, const Shape& shape, TensorLayout layout) {
  Require(values.size() == ElementCount(shape), "the values do not fill the shape");
  PlainTensor tensor(shape);
  // The index runs in dimension order and the layout decides where to read. ToLayout applies the
  // same mapping to where it writes, which makes the two inverses of each other.
  for (size_t i = 0; i < values.size(); ++i) tensor[i] = values[PlaceInLayout(i, shape, layout)];
  return tensor;
}

std::vector<float> ToLayout(const PlainTensor& tensor, TensorLayout layout) {
  std::vector<float> values(tensor.values->size());
  for (size_t i = 0; i < values.size(); ++i) {
    values[PlaceInLayout(i, tensor.shape, layout)] = tensor[i];
  }
  return values;
}

std::span<const float> WeightReader::Take(const Shape& shape) {
  const size_t count = ElementCount(shape);
  // This has to precede first(), which has undefined behaviour beyond the end of the span. A
  // failed call consumes nothing.
  Require(count <= rest.size(), "too few weights");
  const auto taken = rest.first(count);
  rest = rest.subspan(count);
  // The result is a view of the caller's weights, not a copy, so it is valid only as long as they
  // are.
  return taken;
}

PlainTensor Convolve(const Conv2dLayer& layer, const PlainTensor& input, WeightReader& reader) {
  const auto window = [&](size_t axis) {
    // A convolution has one padding per axis, which applies to both ends.
    return Window{layer.kernel.at(axis), layer.strides.at(axis), layer.pads.at(axis),
                  layer.pads.at(axis), layer.dilations.at(axis)};
  };
  const Windows windows(input.shape, layer.outShape, window(0), window(1));
  const int height = layer.outShape[2];
  const int width = layer.outShape[3];
  const auto gather = [&](const float* source, const float* filter, double* sums) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        windows.ForEachTap(y, x, [&](int tap, int cell) {
          // Widening one factor makes the whole product double. Two floats would be multiplied and
          // rounded in single precision.
          sums[y * width + x] += double{filter[tap]} * source[cell];
        });
      }
    }
  };
  // A group count of 0 is taken as 1, which also keeps FilterPlanes from dividing by zero.
  return FilterPlanes(input, layer.outShape, std::max(static_cast<int>(layer.groups), 1),
                      layer.kernel[0] * layer.kernel[1], layer.hasBias, reader, gather);
}

PlainTensor Deconvolve(const Deconv2dLayer& layer, const PlainTensor& input, WeightReader& reader) {
  Require(!layer.fusedActivation, "the engine fuses nothing into a deconvolution");
  const auto window = [&](size_t axis) {
    return Window{layer.kernel.at(axis), layer.strides.at(axis), layer.padsBegin.at(axis),
                  layer.padsEnd.at(axis), layer.dilations.at(axis)};
  };
  // The output is the wide image here, so the check asks whether a convolution over it would give
  // the input's size. With kernel 4, stride 2 and padding 1, an input of 3 fits an output of 6 or
  // 7, and outShape decides which.
  const Windows windows(layer.outShape, input.shape, window(0), window(1));
  const int height = input.shape[2];
  const int width = input.shape[3];
  const auto scatter = [&](const float* source, const float* filter, double* sums) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        windows.ForEachTap(y, x, [&](int tap, int cell) {
          // Windows of neighbouring inputs may overlap, so a cell is complete only after all input
          // positions have been visited.
          sums[cell] += double{filter[tap]} * source[y * width + x];
        });
      }
    }
  };
  // Any grouping but the depthwise one is ignored.
  const int groups = static_cast<int>(layer.groups);
  // With 8 channels in and out, 8 groups give each plane a filter of its own. With 2 groups, each
  // output still reads all 8 inputs, and the layer takes 8 * 8 filters.
  const bool depthwise = groups == input.shape[1] && groups == layer.outShape[1];
  return FilterPlanes(input, layer.outShape, depthwise ? groups : 1,
                      layer.kernel[0] * layer.kernel[1], layer.hasBias, reader, scatter);
}

PlainTensor FullyConnect(const FullyConnectedLayer& layer, const PlainTensor& input,
                         WeightReader& reader) {
  // All dimensions after the batch are flattened in dimension order: {2, 8, 4, 4} gives 128
  // features for each of 2 images.
  const int features = static_cast<int>(StrideOf(input.shape, 0));
  const int outputs = layer.outShape.at(1);
  Require(layer.outShape == Shape{input.shape[0], outputs}, "outShape is not {N, outputs}");
  const auto weights = reader.Take({outputs, features});
  const auto bias = layer.hasBias ? reader.Take({outputs}) : std::span<const float>();

  PlainTensor output(layer.outShape);
  for (int n = 0; n < input.shape[0]; ++n) {
    for (int o = 0; o < outputs; ++o) {
      double sum = layer.hasBias ? bias[o] : 0;
      for (int i = 0; i < features; ++i) {
        sum += double{weights[o * features + i]} * input[n * features + i];
      }
      output[n * outputs + o] = static_cast<float>(sum);
    }
  }
  return output;
}

PlainTensor Pool(const PoolingLayer& layer, const PlainTensor& input) {
  const auto window = [&](size_t axis) {
    return Window{layer.kernel.at(axis), layer.strides.at(axis), layer.padsBegin.at(axis),
                  layer.padsEnd.at(axis), 1};
  };
  const Windows windows(input.shape, layer.outShape, window(0), window(1));
  Require(layer.outShape[1] == input.shape[1], "pooling changes the channels");
  const auto reduce = [&](const std::vector<double>& cells) {
    // An empty window has no maximum, and its average would divide zero by zero.
    Require(!cells.empty(), "a window lies wholly in the padding");
    if (layer.poolingType == POOLING_Max) return std::ranges::max(cells);
    const double sum = std::accumulate(cells.begin(), cells.end(), 0.0);
    // A 3x3 window at a corner with padding 1 covers 4 real cells. If they add up to 8, this
    // branch gives 8 / 9 and the one below gives 8 / 4 = 2.
    if (layer.poolingType == POOLING_AverageIncludePadding) {
      return sum / (layer.kernel[0] * layer.kernel[1]);
    }
    return sum / static_cast<double>(cells.size());
  };

  PlainTensor output(layer.outShape);
  size_t next = 0;
  // Walks the planes of all images in one go. The output index stays in step because batch and
  // channels have been checked to be equal.
  for (size_t plane = 0; plane < input.values->size(); plane += StrideOf(input.shape, 1)) {
    for (int y = 0; y < layer.outShape[2]; ++y) {
      for (int x = 0; x < layer.outShape[3]; ++x) {
        std::vector<double> cells;
        windows.ForEachTap(y, x, [&](int, int cell) { cells.push_back(input[plane + cell]); });
        output[next++] = static_cast<float>(reduce(cells));
      }
    }
  }
  return output;
}

PlainTensor Activate(const ActivationParams& params, const PlainTensor& input) {
  // Copying a tensor shares its values, so the in-place case overwrites the input's blob too. That
  // works because each element depends only on itself.
  PlainTensor output = params.inPlace ? input : PlainTensor(input.shape);
  for (size_t i = 0; i < input.values->size(); ++i) {
    output[i] = static_cast<float>(ActivationOf(params, input[i]));
  }
  return output;
}

PlainTensor Softmax(const PlainTensor& input, uint32_t axis) {
  const size_t stride = StrideOf(input.shape, axis);
  const size_t size = input.shape[axis];
  PlainTensor output(input.shape);
  for (size_t i = 0; i < input.values->size(); ++i) {
    // Steps back to the element at position 0 along the axis. In {2, 3, 4} with axis 1, index 17
    // has position 17 / 4 % 3 = 1, so its row starts at 17 - 4 = 13.
    const size_t first = i - i / stride % size * stride;
    double sum = 0;
    // Dividing through by the element's own exponential avoids infinity over infinity. For inputs
    // 1000 and 0 the results are 1 / (1 + 0) = 1 and 1 / infinity = 0.
    for (size_t k = 0; k < size; ++k) sum += std::exp(double{input[first + k * stride]} - input[i]);
    output[i] = static_cast<float>(1 / sum);
  }
  return output;
}

PlainTensor Sum(const std::vector<PlainTensor>& inputs) {
  // The sum starts from a fresh tensor of zeros, so no input is modified. An empty list throws
  // here.
  PlainTensor output(inputs.at(0).shape);
  for (const PlainTensor& input : inputs) {
    Require(input.shape == output.shape, "the terms of a sum differ in shape");
    for (size_t i = 0; i < input.values->size(); ++i) output[i] += input[i];
  }
  return output;
}

PlainTensor Concatenate(const ConcatLayer& layer, const std::vector<PlainTensor>& inputs) {
  Shape shape = inputs.at(0).shape;
  int32_t joined = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Require(inputs[i].shape == layer.inShapes.at(i), "inShapes are not the inputs'");
    // Taking over this input's length along the joined axis makes the next comparison test only
    // the other axes.
    shape.at(layer.axis) = inputs[i].shape.at(layer.axis);
    Require(inputs[i].shape == shape, "the inputs differ along another axis");
    joined += shape[layer.axis];
  }
  shape[layer.axis] = joined;

  PlainTensor output(shape);
  size_t next = 0;
  for (size_t outer = 0; next < output.values->size(); ++outer) {
    for (const PlainTensor& input : inputs) {
      // A run is the contiguous block that one input adds per outer index. Joining {2, 3, 4} and
      // {2, 5, 4} along axis 1 alternates runs of 12 and 20 values, twice.
      const size_t run = input.shape[layer.axis] * StrideOf(shape, layer.axis);
      for (size_t i = 0; i < run; ++i) output[next++] = input[outer * run + i];
    }
  }
  return output;
}

PlainTensor Reshape(const ReshapeLayer& layer, const PlainTensor& input) {
  // A reshape keeps the order in memory, not the order of dimensions, so the values pass through
  // the memory layouts of both sides. FromLayout throws if the element counts differ.
  PlainTensor output = FromLayout(ToLayout(input, layer.inLayout), layer.outShape, layer.outLayout);
  // Without NHWC both orders agree, so the copy equals the input and can be replaced by it. A
  // later in-place layer on one blob then shows in the other.
  if (layer.inLayout != LAYOUT_NHWC && layer.outLayout != LAYOUT_NHWC) output.values = input.values;
  return output;
}

PlainTensor View(const ViewLayer& layer, const PlainTensor& input) {
  const size_t rank = input.shape.size();
  Require(layer.outShape.size() == rank && layer.offsets.size() == rank, "the ranks differ");
  PlainTensor output(layer.outShape);
  for (size_t i = 0; i < output.values->size(); ++i) {
    size_t source = 0;
    for (size_t axis = 0; axis < rank; ++axis) {
      const size_t within = i / StrideOf(layer.outShape, axis) % layer.outShape[axis];
      const int32_t position = layer.offsets[axis] + static_cast<int32_t>(within);
      // Each axis is checked by itself, since a column past the end would otherwise land in the
      // next row unnoticed.
      Require(position >= 0 && position < input.shape[axis], "the view leaves its input");
      // Builds the flat index axis by axis. For an input {4, 5}, a view {2, 3} and offsets {1, 2},
      // output 4 is at (1, 1), so it reads (2, 3), which is 2 * 5 + 3 = 13.
      source = source * input.shape[axis] + position;
    }
    output[i] = input[source];
  }
  return output;
}

LstmResult LstmStep(const RNNLayer& layer, const PlainTensor& input, const PlainTensor& state,
                    WeightReader& reader) {
  // The order of the gates is their order in the weights, and kGates is their number.
  enum Gate { kInput, kForget, kCandidate, kOutput, kGates };
  const int layers = static_cast<int>(layer.layers);
  const int inputs = static_cast<int>(layer.inputSize);
  const int hidden = static_cast<int>(layer.hiddenSize);
  Require(layer.rnnType == RNNParams::kLstm, "the engine runs no RNN but an LSTM");
  // All layers share one block of input weights with the same size per layer, and each layer after
  // the first reads the hidden values of the one before.
  Require(layers == 1 || inputs == hidden, "stacked layers need equal input and hidden sizes");
  Require(input.shape == Shape{1, 1, inputs}, "the input is not {1, 1, inputSize}");
  Require(state.shape == Shape{layers, 1, 2, 1, hidden}, "the state has the wrong shape");
  // Each block covers all layers before the next block starts, so the three calls must stay in
  // this order.
  const auto inputWeights = reader.Take({layers, inputs, kGates, hidden});
  const auto stateWeights = reader.Take({layers, hidden, kGates, hidden});
  const auto bias = reader.Take({layers, kGates, hidden});

  LstmResult result{input, PlainTensor(state.shape)};
  for (int l = 0; l < layers; ++l) {
    const PlainTensor x = result.output;
    // A new tensor is needed because result.output still shares its values with x, which for the
    // first layer is the caller's input.
    result.output = PlainTensor({1, 1, hidden});
    // Each layer stores its hidden values and then its cell values. With a hidden size of 8, layer
    // 1 has them at 16 and 24.
    const int h = 2 * l * hidden;
    const int c = h + hidden;
    for (int o = 0; o < hidden; ++o) {
      const auto gate = [&](Gate g) {
        double sum = bias[(l * kGates + g) * hidden + o];
        for (int i = 0; i < inputs; ++i) {
          sum += double{x[i]} * inputWeights[((l * inputs + i) * kGates + g) * hidden + o];
        }
        for (int i = 0; i < hidden; ++i) {
          sum += double{state[h + i]} * stateWeights[((l * hidden + i) * kGates + g) * hidden + o];
        }
        return sum;
      };
      // The gates read the old state while the new one goes to result.state, because each unit
      // needs all hidden values of the previous step. The cell stays in double until it is stored.
      const double cell = Sigmoid(gate(kForget)) * state[c + o] +
                          Sigmoid(gate(kInput)) * std::tanh(gate(kCandidate));
      result.output[o] = static_cast<float>(Sigmoid(gate(kOutput)) * std::tanh(cell));
      result.state[h + o] = result.output[o];
      result.state[c + o] = static_cast<float>(cell);
    }
  }
  return result;
}

}  // namespace ns_qim::test

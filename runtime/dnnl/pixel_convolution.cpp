#include "runtime/dnnl/pixel_convolution.h"

#include <algorithm>
#include <vector>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t kLanes = 8;  // Outputs to a block of the packed weights.

// An activation that the step computes on the sums before it writes them.
struct Activation {
  enum class Kind : uint8_t { CLAMP, HARD_SIGMOID, SIGMOID, SWISH, HARD_SWISH };
  Kind kind = Kind::CLAMP;
  float alpha = 0;  // CLAMP's lower bound, HARD_SIGMOID's slope.
  float beta = 0;   // CLAMP's upper bound, HARD_SIGMOID's offset.
};

// The activation that a node of one operand stands for; none for other nodes.
std::optional<Activation> ActivationOf(const PrepareContext& node) {
  using Kind = Activation::Kind;
  const std::string_view op = node.OpType();
  constexpr float kInfinity = __builtin_inff();
  if (op == "Relu") return Activation{Kind::CLAMP, 0, kInfinity};
  if (op == "Sigmoid") return Activation{Kind::SIGMOID};
  if (op == "Swish" && node.Float("alpha", 1.0f) == 1.0f) return Activation{Kind::SWISH};
  if (op == "HardSwish") return Activation{Kind::HARD_SWISH};
  if (op == "HardSigmoid") {
    return Activation{Kind::HARD_SIGMOID, node.Float("alpha", 0.2f), node.Float("beta", 0.5f)};
  }
  if (op == "Clip" && node.Opset() < 11) {
    const float low = node.Float("min", -kInfinity);
    const float high = node.Float("max", kInfinity);
    if (low <= high) return Activation{Kind::CLAMP, low, high};
  }
  if (op == "Clip" && node.InputCount() <= 3) {
    float bounds[2] = {-kInfinity, kInfinity};
    for (const size_t input : {size_t{1}, size_t{2}}) {
      if (!node.HasInput(input)) continue;
      const ValueInfo& bound = node.Input(input);
      if (!bound.constant || bound.type != DataType::FLOAT || bound.constant->Count() != 1) {
        return std::nullopt;
      }
      bounds[input - 1] = *bound.constant->Data<float>();
    }
    if (bounds[0] <= bounds[1]) return Activation{Kind::CLAMP, bounds[0], bounds[1]};
  }
  return std::nullopt;
}

}  // namespace
}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/activation_vectors_avx2.h"

namespace ns_qim::runtime::avx2 {
namespace {

// sums[o] = bias[o] + the dot product of the packed weights of output o with x, for `kBlocks`
// blocks of eight outputs from `first` on. Each block's weights lie together, channel after
// channel. Each weight is read once, so the loop is bound by memory: four blocks streamed side by
// side keep more reads in flight than one block, or than the four interleaved into one stream,
// and each broadcast of x serves all four. Measured on one AVX2 core, the squeeze-and-excitation
// products of a mobile network took a quarter less time than one block at a time, and the
// interleaved form gave half that. Two sums per block split the channels, so that the
// multiply-adds do not wait on each other.
template <int64_t kBlocks>
void BlockProducts(const float* packed, const float* bias, int64_t channels, int64_t first,
                   const float* x, float* sums) {
  const float* w[kBlocks];
  __m256 parts[kBlocks][2];
  for (int64_t k = 0; k < kBlocks; ++k) {
    w[k] = packed + (first + k) * channels * kLanes;
    parts[k][0] = bias ? _mm256_loadu_ps(bias + (first + k) * kLanes) : _mm256_setzero_ps();
    parts[k][1] = _mm256_setzero_ps();
  }
  int64_t c = 0;
  for (; c + 2 <= channels; c += 2) {
    const __m256 even = _mm256_broadcast_ss(x + c);
    const __m256 odd = _mm256_broadcast_ss(x + c + 1);
    for (int64_t k = 0; k < kBlocks; ++k) {
      parts[k][0] = _mm256_fmadd_ps(even, _mm256_loadu_ps(w[k] + c * kLanes), parts[k][0]);
      parts[k][1] = _mm256_fmadd_ps(odd, _mm256_loadu_ps(w[k] + (c + 1) * kLanes), parts[k][1]);
    }
  }
  if (c < channels) {
    const __m256 last = _mm256_broadcast_ss(x + c);
    for (int64_t k = 0; k < kBlocks; ++k) {
      parts[k][0] = _mm256_fmadd_ps(last, _mm256_loadu_ps(w[k] + c * kLanes), parts[k][0]);
    }
  }
  for (int64_t k = 0; k < kBlocks; ++k) {
    _mm256_storeu_ps(sums + (first + k) * kLanes, _mm256_add_ps(parts[k][0], parts[k][1]));
  }
}

// The products of all `blocks` blocks: four at a time, then the one to three left.
void Products(const float* packed, const float* bias, int64_t channels, int64_t blocks,
              const float* x, float* sums) {
  int64_t b = 0;
  for (; b + 4 <= blocks; b += 4) BlockProducts<4>(packed, bias, channels, b, x, sums);
  switch (blocks - b) {
    case 3:
      return BlockProducts<3>(packed, bias, channels, b, x, sums);
    case 2:
      return BlockProducts<2>(packed, bias, channels, b, x, sums);
    case 1:
      return BlockProducts<1>(packed, bias, channels, b, x, sums);
    default:
      return;
  }
}

// The activation over `blocks` vectors of sums, in place. A scalar exponential for each output of
// a sigmoid took half the time of a product of 48 by 1152. The bounds go first: where a sum is
// NaN, max and min return their second operand, the sum.
void Activate(const Activation& activation, float* sums, int64_t blocks) {
  using Kind = Activation::Kind;
  const __m256 alpha = _mm256_set1_ps(activation.alpha);
  const __m256 beta = _mm256_set1_ps(activation.beta);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int64_t b = 0; b < blocks; ++b) {
    float* at = sums + b * kLanes;
    const __m256 x = _mm256_loadu_ps(at);
    __m256 y = x;
    switch (activation.kind) {
      case Kind::CLAMP:
        y = _mm256_min_ps(beta, _mm256_max_ps(alpha, x));
        break;
      case Kind::HARD_SIGMOID:
        y = _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_fmadd_ps(alpha, x, beta)));
        break;
      case Kind::SIGMOID:
        y = LogisticVector(x);
        break;
      case Kind::SWISH:
        y = SwishVector(x);
        break;
      case Kind::HARD_SWISH:
        y = HardSwishVector(x);
        break;
    }
    _mm256_storeu_ps(at, y);
  }
}

}  // namespace
}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {
namespace {

class PixelConvolution final : public Step {
 public:
  PixelConvolution(int64_t images, int64_t channels, int64_t outputs, const float* weights,
                   const float* bias)
      : images(images),
        channels(channels),
        outputs(outputs),
        blocks((outputs + kLanes - 1) / kLanes),
        packed(blocks * channels * kLanes),
        bias(bias ? std::vector<float>(blocks * kLanes) : std::vector<float>()) {
    // Outputs past the last are zeros, computed and never stored.
    for (int64_t o = 0; o < outputs; ++o) {
      for (int64_t c = 0; c < channels; ++c) {
        packed[((o / kLanes) * channels + c) * kLanes + o % kLanes] = weights[o * channels + c];
      }
      if (bias) this->bias[o] = bias[o];
    }
  }

  int64_t HeldBytes() const {
    return static_cast<int64_t>((packed.size() + bias.size()) * sizeof(float));
  }
  size_t ScratchBytes() const { return static_cast<size_t>(blocks * kLanes) * sizeof(float); }

  bool Absorb(PrepareContext& next, size_t /*operand*/) override {
    if (next.OutputCount() != 1 || next.Input(0).type != DataType::FLOAT ||
        next.DeclaredShape(0) != next.Input(0).shape) {
      return false;
    }
    const std::optional<Activation> activation = ActivationOf(next);
    if (!activation) return false;
    activations.push_back(*activation);
    return true;
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    float* sums = reinterpret_cast<float*>(scratch.data());
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    for (int64_t n = 0; n < images; ++n, x += channels, y += this->outputs) {
      avx2::Products(packed.data(), bias.empty() ? nullptr : bias.data(), channels, blocks, x,
                     sums);
      for (const Activation& activation : activations) avx2::Activate(activation, sums, blocks);
      std::copy_n(sums, this->outputs, y);
    }
  }

  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  int64_t images;
  int64_t channels;
  int64_t outputs;
  int64_t blocks;
  std::vector<float> packed;  // By block of eight outputs, channel, output in the block.
  std::vector<float> bias;    // Empty for none; else padded to whole blocks.
  std::vector<Activation> activations;
};

bool OnePixelEach(const Shape& shape) {
  return shape.size() >= 3 &&
         std::all_of(shape.begin() + 2, shape.end(), [](int64_t extent) { return extent == 1; });
}

}  // namespace

std::unique_ptr<Step> ClaimPixelConvolution(PrepareContext& context) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return nullptr;
  const ValueInfo& input = context.Input(0);
  const ValueInfo& weights = context.Input(1);
  const Shape result = context.DeclaredShape(0);
  if (input.type != DataType::FLOAT || weights.type != DataType::FLOAT || !weights.constant ||
      context.Int("group", 1) != 1 || !OnePixelEach(input.shape) || !OnePixelEach(result) ||
      !OnePixelEach(weights.shape) || weights.shape.size() != input.shape.size() ||
      weights.shape[1] != input.shape[1] || result[1] != weights.shape[0] ||
      result[0] != input.shape[0]) {
    return nullptr;
  }
  const bool hasBias = context.HasInput(2);
  if (hasBias && (!context.Input(2).constant || context.Input(2).shape != Shape{result[1]})) {
    return nullptr;
  }
  auto step = std::make_unique<PixelConvolution>(input.shape[0], input.shape[1], result[1],
                                                 ConstantFloats(context, 1),
                                                 hasBias ? ConstantFloats(context, 2) : nullptr);
  context.HoldBytes(step->HeldBytes());
  context.RequestScratch(step->ScratchBytes());
  return step;
}

}  // namespace ns_qim::runtime

#include "graph/loaders/ir_pooling.h"

#include <optional>
#include <string_view>

namespace ns_qim {
namespace {

constexpr size_t kImageRank = 4;

enum class Rounding { DOWN, UP };

Rounding RoundingOf(const IrLayer& layer) {
  const std::string_view text = layer.Data().attribute("rounding_type").value();
  if (text.empty() || text == "floor") return Rounding::DOWN;
  RequireIr(text == "ceil");
  return Rounding::UP;
}

bool ExcludesPadding(const IrLayer& layer) {
  const std::string_view text = layer.Data().attribute("exclude-pad").value();
  RequireIr(text.empty() || text == "true" || text == "false");
  return text != "false";
}

// The end padding with which a window makes `out` steps along an axis of `in` values, or nothing.
// Rounding the count of steps up lets the last window reach past the end padding: the engine, which
// rounds down, gets as much more end padding.
std::optional<int32_t> EndPadding(int64_t in, int64_t out, int32_t kernel, int32_t stride,
                                  int32_t begin, int32_t end, Rounding rounding) {
  if (kernel < 1 || stride < 1 || begin < 0 || end < 0) return std::nullopt;
  const int64_t padded = begin + in + end;
  if (padded < kernel) return std::nullopt;
  const int64_t steps = (padded - kernel) / stride + 1;
  if (out == steps) return end;
  const bool roundsUp = rounding == Rounding::UP && (padded - kernel) % stride != 0;
  if (!roundsUp || out != steps + 1) return std::nullopt;
  return static_cast<int32_t>(end + (out - 1) * stride + kernel - padded);
}

PoolingParams AsWritten(const IrLayer& layer) {
  return {.kernel = layer.IntList("kernel"),
          .strides = layer.IntList("strides"),
          .padsBegin = layer.IntList("pads_begin"),
          .padsEnd = layer.IntList("pads_end")};
}

// The attributes, with the end padding that rounding up asks for, if they give the declared output.
std::optional<PoolingParams> Fitted(const IrLayer& layer, const Shape& in, const Shape& out) {
  PoolingParams window = AsWritten(layer);
  for (const auto* list : {&window.kernel, &window.strides, &window.padsBegin, &window.padsEnd}) {
    if (list->size() < 2) return std::nullopt;
  }
  const Rounding rounding = RoundingOf(layer);
  for (const size_t axis : {0, 1}) {
    const auto end =
        EndPadding(in[2 + axis], out[2 + axis], window.kernel[axis], window.strides[axis],
                   window.padsBegin[axis], window.padsEnd[axis], rounding);
    if (!end) return std::nullopt;
    window.padsEnd[axis] = *end;
  }
  return window;
}

}  // namespace

PoolingParams IrMaxPoolWindow(const IrLayer& layer) {
  const Shape in = layer.LastInputShape(kImageRank);
  PoolingParams window = Fitted(layer, in, layer.OutputShape(kImageRank))
                             .value_or(PoolingParams{.kernel = {in[2], in[3]}});
  window.poolingType = POOLING_Max;
  return window;
}

PoolingParams IrAvgPoolWindow(const IrLayer& layer) {
  const bool excludesPadding = ExcludesPadding(layer);
  const PoolingParams written = AsWritten(layer);
  // One that does not fit is left for the engine to refuse.
  PoolingParams window =
      Fitted(layer, layer.InputShape(0, kImageRank), layer.OutputShape(kImageRank))
          .value_or(written);
  // The engine would count the padding added for rounding up, which is no padding of the layer's.
  RequireIr(excludesPadding || window.padsEnd == written.padsEnd);
  window.poolingType = excludesPadding ? POOLING_Average : POOLING_AverageIncludePadding;
  return window;
}

}  // namespace ns_qim

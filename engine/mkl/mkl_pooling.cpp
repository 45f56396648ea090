/*
 * Adds a pooling layer as one library primitive: it checks the window against source and result,
 * lets the library choose the layout of the result, and creates the output from that choice.
 */
#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {
namespace {

// In multiplications of a convolution, which are done many at once.
constexpr int64_t kWorkPerTap = 64;

// The two averages differ at the borders. Where a 3x3 window in a corner covers 4 values and 5
// cells of padding, the one that excludes padding divides by 4, the other by 9. A global average
// shares the first rule.
dnnl::algorithm PoolingAlgorithm(PoolingType type) {
  switch (type) {
    case POOLING_Max:
      return dnnl::algorithm::pooling_max;
    case POOLING_Average:
    case POOLING_GlobalAverage:
      return dnnl::algorithm::pooling_avg_exclude_padding;
    case POOLING_AverageIncludePadding:
      return dnnl::algorithm::pooling_avg_include_padding;
    default:
      throw EngineRefusal(kOptionRefused, "pooling type not supported");
  }
}

}  // namespace

void MKLNetwork::AddPooling(const Layer* layer) {
  const auto& pooling = static_cast<const PoolingLayer&>(*layer);
  const MKLBlob source = context->Find(pooling.input);
  const dnnl::algorithm algorithm = PoolingAlgorithm(pooling.poolingType);

  const Dims in = source.desc.dims();
  const Dims out = CheckedDims(pooling.outShape);
  DnnlWindow window =
      LayerWindow(pooling.kernel, pooling.strides, {1, 1}, pooling.padsBegin, pooling.padsEnd);
  // The window is fitted to both shapes before its pads and taps are read below.
  window.Fit(in, out);
  RequireShape(in[1] == out[1], "pooling cannot change the number of channels");
  // A window of padding alone would have no value to take the maximum of, and an average over zero
  // values.
  RequireShape(!window.LeavesSource(), "a pooling window covers nothing but padding");
  context->AddWork(DimsElementCount(out), window.Taps() * kWorkPerTap);

  const dnnl::pooling_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, algorithm, source.desc, FloatDesc(out, Format::any),
       window.strides, window.kernel, window.padsBegin, window.padsEnd},
      MKLContext::Attributes(), context->Engine());
  const MKLBlob result = context->CreateOutput(pooling.name, descriptor.dst_desc());
  context->AppendPrimitive(descriptor, {{DNNL_ARG_SRC, source}, {DNNL_ARG_DST, result}});
}

}  // namespace ns_qim

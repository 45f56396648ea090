/*
 * Builds concatenations and sums from blobs looked up by name. A concatenation checks its parts
 * against the declared shapes, picks a layout for the whole and copies in the parts that are not
 * there yet. A sum takes its first term's layout and adds the terms pairwise, accumulating in the
 * result. Inputs must already be registered in the context, since both methods start by finding
 * them.
 */
#include <algorithm>

#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {
namespace {

std::vector<MKLBlob> FindAll(const MKLContext& context, const std::vector<std::string>& names) {
  std::vector<MKLBlob> blobs;
  blobs.reserve(names.size());
  for (const std::string& name : names) blobs.push_back(context.Find(name));
  return blobs;
}

// Returns the shape of the whole: for parts {1, 8, 4, 4} and {1, 16, 4, 4} on axis 1 it is {1, 24,
// 4, 4}.
Dims JoinedDims(const ConcatLayer& concat, const std::vector<MKLBlob>& parts) {
  const size_t rank = concat.inShapes.empty() ? 0 : concat.inShapes[0].size();
  // No parts at all means rank 0, which is refused here; JoinedDesc relies on that when it reads
  // parts[0].
  if (concat.inShapes.size() != parts.size() || (rank != 2 && rank != 4 && rank != 5)) {
    throw EngineRefusal(kLayerRefused, "concat shapes not supported");
  }
  RequireShape(concat.axis < rank, "a concatenation has no such axis");

  Dims joined = CheckedDims(concat.inShapes[0]);
  int64_t extent = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Dims dims = CheckedDims(concat.inShapes[i]);
    RequireShape(dims.size() == rank && dims == parts[i].desc.dims(),
                 "a blob does not have the declared shape");
    // Taking over this part's extent on the axis makes the comparison below depend on the other
    // axes alone. The true extent is set after the loop.
    joined[concat.axis] = dims[concat.axis];
    RequireShape(dims == joined, "the parts of a concatenation differ outside its axis");
    extent += dims[concat.axis];
  }
  joined[concat.axis] = extent;
  return joined;
}

// The first part's layout, where every part can have its place in that: what comes from
// convolutions goes on to one, as a rule.
Desc JoinedDesc(const Dims& joined, const std::vector<MKLBlob>& parts) {
  if (joined.size() != 4) return RowMajorDesc(joined);
  for (const Format format : {Format::nchw, Format::nhwc, Format::nChw16c, Format::nChw8c}) {
    const Desc desc = FloatDesc(joined, format);
    // Dims(4) is four zeros, so each part is tried at the start of the result, whatever offset it
    // gets later.
    const auto fits = [&](const MKLBlob& part) { return HasPart(desc, part.desc.dims(), Dims(4)); };
    if (parts[0].desc == FloatDesc(parts[0].desc.dims(), format) &&
        std::all_of(parts.begin(), parts.end(), fits)) {
      return desc;
    }
  }
  return RowMajorDesc(joined);
}

// `sum` may be the same blob as `a`, as it is from the third term of a sum on. Each element is
// read before it is written, so the plain loop allows that.
void AppendAddition(MKLContext& context, const MKLBlob& a, const MKLBlob& b, const MKLBlob& sum) {
  if (a.desc == b.desc && SuitsPlainLoop(a.desc)) {
    const int64_t count = DimsElementCount(a.desc.dims());
    context.AppendStep({a, b, sum}, [count, x = a.buffer, y = b.buffer, to = sum.buffer] {
      std::transform(x->data, x->data + count, y->data, to->data, std::plus());
    });
    return;
  }
  // The binary primitive has a generated kernel for blocked layouts, where the sum primitive's
  // plain loop takes several times as long.
  if (a.desc == b.desc && a.desc == sum.desc) {
    const dnnl::binary::primitive_desc descriptor(
        {dnnl::algorithm::binary_add, a.desc, b.desc, sum.desc}, MKLContext::Attributes(),
        context.Engine());
    context.AppendPrimitive(descriptor,
                            {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, sum}});
    return;
  }
  // Reached when the layouts differ; the sum primitive takes a separate layout for each source.
  // The scales of 1 make it a plain addition.
  const dnnl::sum::primitive_desc descriptor(sum.desc, {1, 1}, {a.desc, b.desc}, context.Engine(),
                                             MKLContext::Attributes());
  context.AppendPrimitive(
      descriptor,
      {{DNNL_ARG_MULTIPLE_SRC, a}, {DNNL_ARG_MULTIPLE_SRC + 1, b}, {DNNL_ARG_DST, sum}});
}

}  // namespace

void MKLNetwork::AddConcat(const Layer* layer) {
  const auto& concat = static_cast<const ConcatLayer&>(*layer);
  const std::vector<MKLBlob> parts = FindAll(*context, concat.inputs);
  const Dims joined = JoinedDims(concat, parts);
  // A result found here was made before this layer's turn, so that earlier steps could write their
  // parts straight into it. It still has to be registered under the layer's name for later
  // lookups.
  const auto placed = context->concatResults.find(layer);
  const MKLBlob result = placed != context->concatResults.end()
                             ? (context->blobs[concat.name] = placed->second)
                             : context->CreateOutput(concat.name, JoinedDesc(joined, parts));

  Dims offsets(joined.size());
  for (const MKLBlob& part : parts) {
    const Dims dims = part.desc.dims();
    // A part in the result's buffer was written in its place already.
    if (part.buffer != result.buffer) context->AppendCopy(part, result.Part(dims, offsets));
    // Advances for parts already in place too, since the next one lies behind them: parts of 8 and
    // 16 channels start at 0 and 8.
    offsets[concat.axis] += dims[concat.axis];
  }
}

void MKLNetwork::AddSum(const Layer* layer) {
  // A layer in `joined` gets neither a blob nor a step here.
  if (joined.contains(layer)) return;
  const std::vector<MKLBlob> terms = FindAll(*context, layer->inputs);
  RequireShape(!terms.empty(), "a sum has no terms");
  const MKLBlob result = context->CreateOutput(layer->name, terms[0].desc);

  // A single term is copied rather than shared, so the result has a buffer of its own.
  if (terms.size() == 1) context->AppendCopy(terms[0], result);
  for (size_t i = 1; i < terms.size(); ++i) {
    RequireShape(terms[i].desc.dims() == result.desc.dims(), "the terms of a sum differ in shape");
    // For terms a, b and c the steps are result = a + b, then result = result + c; the terms
    // themselves stay unchanged.
    AppendAddition(*context, i == 1 ? terms[0] : result, terms[i], result);
  }
}

}  // namespace ns_qim

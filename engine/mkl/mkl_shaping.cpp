/*
 * Adds the layers that give data another shape, extent or place without calculating on it. Each
 * method finds its input in the context by name, then either registers a second descriptor over a
 * buffer or appends a copy. A reshape or view that does not fit is refused before it appends
 * anything.
 */
#include "engine/engine_refusal.h"
#include "engine/mkl/mkl_context.h"
#include "engine/mkl/mkl_network.h"

namespace ns_qim {

void MKLNetwork::AddReshape(const Layer* layer) {
  const auto& reshape = static_cast<const ReshapeLayer&>(*layer);
  const MKLBlob input = context->Find(reshape.input);
  const Desc before = PlainDesc(reshape.inShape, reshape.inLayout);
  const Desc after = PlainDesc(reshape.outShape, reshape.outLayout);
  if (before.get_size() != after.get_size()) {
    throw EngineRefusal(kLayerRefused, "reshape changes the element count");
  }
  const MKLBlob source = context->ConnectInput(input, before);
  // The result is the source's buffer under another descriptor, so no step is appended for the
  // result itself and both names share storage.
  context->blobs[reshape.name] = {after, source.buffer};
}

void MKLNetwork::AddView(const Layer* layer) {
  const auto& view = static_cast<const ViewLayer&>(*layer);
  MKLBlob source = context->Find(view.input);
  const Desc desc = PlainDesc(view.outShape, view.layout);

  const Dims whole = source.desc.dims();
  const Dims dims = desc.dims();
  const Dims offsets(view.offsets.begin(), view.offsets.end());
  RequireShape(dims.size() == whole.size() && offsets.size() == whole.size(),
               "a view does not have the rank of its input");
  for (size_t axis = 0; axis < whole.size(); ++axis) {
    // An offset of 2 with an extent of 3 needs at least 5 entries on that axis of the input.
    RequireShape(offsets[axis] >= 0 && offsets[axis] + dims[axis] <= whole[axis],
                 "a view reaches outside its input");
  }

  // Where the input's present layout cannot express the part, the input is first brought into
  // row-major order, in which a box is just a start and strides.
  if (!HasPart(source.desc, dims, offsets)) {
    source = context->ConnectInput(source, RowMajorDesc(whole));
  }
  context->AppendCopy(source.Part(dims, offsets), context->CreateOutput(view.name, desc));
}

void MKLNetwork::AddReorder(const Layer* layer) {
  const auto& reorder = static_cast<const ReorderLayer&>(*layer);
  const MKLBlob source = context->Find(reorder.input);
  const MKLBlob destination = context->Find(reorder.destination);
  context->AppendCopy(context->ConnectInput(source, source.desc, destination), destination);
}

}  // namespace ns_qim

#include "dnnl/shared_primitives.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ns_qim {
namespace {

// The bytes of the kind's operation descriptor; none for a reorder, which its layouts describe
// whole; SIZE_MAX for a kind whose primitives are not shared.
size_t OperationBytes(dnnl_primitive_kind_t kind) {
  switch (kind) {
    case dnnl_reorder:
      return 0;
    case dnnl_convolution:
    case dnnl_deconvolution:
      return sizeof(dnnl_convolution_desc_t);
    case dnnl_eltwise:
      return sizeof(dnnl_eltwise_desc_t);
    case dnnl_softmax_v2:
      return sizeof(dnnl_softmax_v2_desc_t);
    case dnnl_pooling:
      return sizeof(dnnl_pooling_desc_t);
    case dnnl_pooling_v2:
      return sizeof(dnnl_pooling_v2_desc_t);
    case dnnl_softmax:
    case dnnl_logsoftmax:
      return sizeof(dnnl_softmax_desc_t);
    case dnnl_inner_product:
      return sizeof(dnnl_inner_product_desc_t);
    case dnnl_rnn:
      return sizeof(dnnl_rnn_desc_t);
    case dnnl_binary:
      return sizeof(dnnl_binary_desc_t);
    case dnnl_matmul:
      return sizeof(dnnl_matmul_desc_t);
    case dnnl_resampling:
      return sizeof(dnnl_resampling_desc_t);
    default:
      return SIZE_MAX;
  }
}

template <class T>
void Append(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void AppendBytes(std::string& key, const void* data, size_t bytes) {
  key.append(static_cast<const char*>(data), bytes);
}

// What tells a primitive from another: its engine, kind and implementation, its operation, the
// layouts of all its arguments, whose scratch memory it uses, and its post-ops. The descriptors are
// plain structures that the library zeroes before it fills them, so their bytes compare. Empty for
// a primitive that is not shared.
std::string KeyOf(const dnnl::primitive_desc_base& descriptor) {
  const_dnnl_primitive_desc_t pd = descriptor.get();
  std::string key;
  dnnl_primitive_kind_t kind = dnnl_undefined_primitive;
  dnnl::error::wrap_c_api(dnnl_primitive_desc_query(pd, dnnl_query_primitive_kind, 0, &kind),
                          "could not query a primitive's kind");
  const size_t bytes = OperationBytes(kind);
  if (bytes == SIZE_MAX) return key;
  // A primitive runs only on streams of the engine that it was created on.
  dnnl_engine_t engine = nullptr;
  dnnl::error::wrap_c_api(dnnl_primitive_desc_query(pd, dnnl_query_engine, 0, &engine),
                          "could not query a primitive's engine");
  Append(key, reinterpret_cast<uintptr_t>(engine));
  Append(key, kind);
  key += descriptor.impl_info_str();
  key += '\0';
  if (bytes > 0) {
    const_dnnl_op_desc_t operation = nullptr;
    if (dnnl_primitive_desc_query(pd, dnnl_query_op_d, 0, &operation) != dnnl_success ||
        !operation) {
      return {};
    }
    AppendBytes(key, operation, bytes);
  }
  // Some queries answer any index with their one descriptor, so each is asked a bounded number
  // of times: as many as the primitive has arguments of the kind, or its few weights.
  int inputs = 0;
  int outputs = 0;
  dnnl_primitive_desc_query(pd, dnnl_query_num_of_inputs_s32, 0, &inputs);
  dnnl_primitive_desc_query(pd, dnnl_query_num_of_outputs_s32, 0, &outputs);
  constexpr int kMostWeights = 4;
  const std::pair<dnnl_query_t, int> queries[] = {{dnnl_query_src_md, inputs},
                                                  {dnnl_query_weights_md, kMostWeights},
                                                  {dnnl_query_dst_md, outputs},
                                                  {dnnl_query_scratchpad_md, 1}};
  for (const auto& [query, count] : queries) {
    for (int index = 0; index < count; ++index) {
      const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(pd, query, index);
      if (!md || md->ndims == 0) break;
      Append(key, query);
      Append(key, *md);
    }
  }
  const_dnnl_primitive_attr_t attributes = nullptr;
  const_dnnl_post_ops_t operations = nullptr;
  dnnl::error::wrap_c_api(dnnl_primitive_desc_get_attr(pd, &attributes),
                          "could not query a primitive's attributes");
  dnnl_scratchpad_mode_t scratchpad = dnnl_scratchpad_mode_library;
  dnnl::error::wrap_c_api(dnnl_primitive_attr_get_scratchpad_mode(attributes, &scratchpad),
                          "could not query a primitive's scratch memory");
  Append(key, scratchpad);
  dnnl::error::wrap_c_api(dnnl_primitive_attr_get_post_ops(attributes, &operations),
                          "could not query a primitive's post-ops");
  for (int i = 0; i < dnnl_post_ops_len(operations); ++i) {
    const dnnl_primitive_kind_t operation = dnnl_post_ops_get_kind(operations, i);
    Append(key, operation);
    if (operation == dnnl_eltwise) {
      float scale = 0, alpha = 0, beta = 0;
      dnnl_alg_kind_t algorithm = dnnl_alg_kind_undef;
      dnnl_post_ops_get_params_eltwise(operations, i, &scale, &algorithm, &alpha, &beta);
      Append(key, scale);
      Append(key, algorithm);
      Append(key, alpha);
      Append(key, beta);
    } else if (operation == dnnl_binary) {
      dnnl_alg_kind_t algorithm = dnnl_alg_kind_undef;
      const dnnl_memory_desc_t* operand = nullptr;
      dnnl_post_ops_get_params_binary(operations, i, &algorithm, &operand);
      Append(key, algorithm);
      if (operand) Append(key, *operand);
    } else if (operation == dnnl_sum) {
      float scale = 0;
      dnnl_post_ops_get_params_sum(operations, i, &scale);
      Append(key, scale);
    }
  }
  return key;
}

std::mutex guard;
std::map<std::string, std::weak_ptr<const dnnl::primitive>, std::less<>> shared;

}  // namespace

std::shared_ptr<const dnnl::primitive> SharedPrimitive(
    const dnnl::primitive_desc_base& descriptor) {
  const std::string key = KeyOf(descriptor);
  if (key.empty()) return std::make_shared<const dnnl::primitive>(descriptor.get());
  const std::lock_guard lock(guard);
  std::erase_if(shared, [](const auto& entry) { return entry.second.expired(); });
  if (auto found = shared.find(key); found != shared.end()) {
    if (auto primitive = found->second.lock()) return primitive;
  }
  auto primitive = std::make_shared<const dnnl::primitive>(descriptor.get());
  shared[key] = primitive;
  return primitive;
}

}  // namespace ns_qim

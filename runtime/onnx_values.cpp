/*
 * Turns ONNX protobuf tensors and attributes into the runtime's own types, and refuses what it
 * cannot represent by throwing through PrepareContext::Refuse. ReadTensor finds the row of
 * kElementTypes for the tensor's type code, bounds its extents, makes room for the result, and
 * then checks that exactly one source, raw payload or typed field, holds exactly the promised
 * number of values. Only after these checks does it copy or convert, so the element loop needs no
 * bounds checks of its own. ReadAttribute copies plain values and passes tensors on to ReadTensor.
 * No state is kept between calls.
 */
#include "runtime/onnx_values.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/half_float.h"
#include "runtime/element_types.h"
#include "runtime/large_pages.h"
#include "runtime/limits.h"

namespace ns_qim::runtime {
namespace {

using onnx::TensorProto;

// ONNX raw data is little-endian. It is copied into tensors unchanged, and RawBits relies on the
// first byte being the lowest, so a big-endian build would read wrong values.
static_assert(std::endian::native == std::endian::little);

// How the elements of one ONNX type are held: in which typed field, how wide in raw bytes, and
// what the runtime makes of them.
enum class Field : uint8_t { FLOATS, DOUBLES, INT32S, INT64S, UINT64S };
enum class Source : uint8_t { F32, F64, F16, BF16, I8, U8, I16, U16, I32, U32, I64, U64, BOOL };

// One row ties a type code to its storage in the model and its type in the runtime. `rawBytes` is
// the width in the model, which can differ from the runtime's: a float16 takes 2 bytes raw but
// becomes a FLOAT.
struct ElementType {
  int onnxType;
  std::string_view name;
  Field field;
  Source source;
  int rawBytes;
  DataType type;
};

// The field follows ONNX's storage rules rather than the element's own type: float16 bits travel
// in int32_data and uint32 values in uint64_data. A type without a row here is refused.
constexpr ElementType kElementTypes[] = {
    {TensorProto::FLOAT, "float", Field::FLOATS, Source::F32, 4, DataType::FLOAT},
    {TensorProto::DOUBLE, "double", Field::DOUBLES, Source::F64, 8, DataType::FLOAT},
    {TensorProto::FLOAT16, "float16", Field::INT32S, Source::F16, 2, DataType::FLOAT},
    {TensorProto::BFLOAT16, "bfloat16", Field::INT32S, Source::BF16, 2, DataType::FLOAT},
    {TensorProto::INT8, "int8", Field::INT32S, Source::I8, 1, DataType::INT8},
    {TensorProto::UINT8, "uint8", Field::INT32S, Source::U8, 1, DataType::UINT8},
    {TensorProto::INT16, "int16", Field::INT32S, Source::I16, 2, DataType::INT16},
    {TensorProto::UINT16, "uint16", Field::INT32S, Source::U16, 2, DataType::UINT16},
    {TensorProto::INT32, "int32", Field::INT32S, Source::I32, 4, DataType::INT32},
    {TensorProto::UINT32, "uint32", Field::UINT64S, Source::U32, 4, DataType::UINT32},
    {TensorProto::INT64, "int64", Field::INT64S, Source::I64, 8, DataType::INT64},
    {TensorProto::UINT64, "uint64", Field::UINT64S, Source::U64, 8, DataType::UINT64},
    {TensorProto::BOOL, "bool", Field::INT32S, Source::BOOL, 1, DataType::BOOL},
};

// Types of later versions of the format than the one compiled in, from their codes.
constexpr std::string_view kLaterTypes[] = {"FLOAT8E4M3FN",   "FLOAT8E4M3FNUZ", "FLOAT8E5M2",
                                            "FLOAT8E5M2FNUZ", "UINT4",          "INT4"};
// The code of the first entry of kLaterTypes; the entries must stay in code order. Code 21 gives
// index 4, UINT4, and code 23 gives index 6, past the end, so it is "unknown".
constexpr int kFirstLaterType = 17;

std::string OnnxTypeName(int code) {
  if (TensorProto::DataType_IsValid(code)) return TensorProto::DataType_Name(code);
  const int later = code - kFirstLaterType;
  if (later >= 0 && later < static_cast<int>(std::size(kLaterTypes))) {
    return std::string(kLaterTypes[later]);
  }
  return "unknown";
}

// The reference points into the constant table, so it outlives `proto`. Nothing is returned after
// the loop because Refuse does not return.
const ElementType& ElementTypeOf(const TensorProto& proto) {
  for (const ElementType& row : kElementTypes) {
    if (row.onnxType == proto.data_type()) return row;
  }
  const std::string name = OnnxTypeName(proto.data_type());
  PrepareContext::Refuse("tensor '" + proto.name() + "' holds elements of type " + name +
                         ", which is not supported");
}

int64_t TypedCount(const TensorProto& proto, Field field) {
  switch (field) {
    case Field::FLOATS:
      return proto.float_data_size();
    case Field::DOUBLES:
      return proto.double_data_size();
    case Field::INT32S:
      return proto.int32_data_size();
    case Field::INT64S:
      return proto.int64_data_size();
    case Field::UINT64S:
      return proto.uint64_data_size();
  }
  return 0;
}

// Values in any of the typed fields, whichever the element type uses.
int64_t TypedValues(const TensorProto& proto) {
  // The first term is widened so that the whole sum is done in 64 bits. Strings are counted too,
  // so that stray ones are noticed although no supported type uses them.
  return int64_t{proto.float_data_size()} + proto.double_data_size() + proto.int32_data_size() +
         proto.int64_data_size() + proto.uint64_data_size() + proto.string_data_size();
}

// The element at `index` as the bits of its own type, widened to 64.
uint64_t TypedBits(const TensorProto& proto, Field field, int index) {
  switch (field) {
    case Field::FLOATS:
      return std::bit_cast<uint32_t>(proto.float_data(index));
    case Field::DOUBLES:
      return std::bit_cast<uint64_t>(proto.double_data(index));
    case Field::INT32S:
      // Going through uint32_t keeps the sign from spreading into the upper half: -1 becomes
      // 0x00000000FFFFFFFF. An int8 later takes the low byte, 0xFF, and is -1 again.
      return static_cast<uint32_t>(proto.int32_data(index));
    case Field::INT64S:
      return static_cast<uint64_t>(proto.int64_data(index));
    case Field::UINT64S:
      return proto.uint64_data(index);
  }
  return 0;
}

// The bits start at zero because only `width` bytes, at most 8, are overwritten. With width 2,
// index 3 reads bytes 6 and 7. The caller must have checked that `raw` reaches that far.
uint64_t RawBits(std::span<const uint8_t> raw, int64_t index, int width) {
  uint64_t bits = 0;
  std::memcpy(&bits, raw.data() + index * width, width);
  return bits;
}

float FloatOf(Source source, uint64_t bits) {
  switch (source) {
    case Source::F32:
      return std::bit_cast<float>(static_cast<uint32_t>(bits));
    case Source::F64:
      return static_cast<float>(std::bit_cast<double>(bits));
    case Source::F16:
      return HalfToFloat(static_cast<uint16_t>(bits));
    default:  // BF16 is the upper half of a float.
      // The missing lower half of the mantissa becomes zeros: 0x3F80 turns into 0x3F800000, which
      // is 1.0f.
      return std::bit_cast<float>(static_cast<uint32_t>(bits << 16));
  }
}

// Returns the extents once their product is known to fit. The bound is taken in the runtime's
// element size, not the model's, since that is what will be allocated.
Shape ExtentsOf(const TensorProto& proto, DataType type) {
  if (proto.dims_size() > kMaxRank) {
    PrepareContext::Refuse("tensor '" + proto.name() + "' has more than " +
                           std::to_string(kMaxRank) + " dimensions");
  }
  Shape shape(proto.dims().begin(), proto.dims().end());
  const int64_t limit = kMaxTensorBytes / static_cast<int64_t>(ElementSize(type));
  // Zeros are left out of the product: an empty tensor's other extents are held to the bound.
  int64_t count = 1;
  for (const int64_t extent : shape) {
    if (extent < 0) PrepareContext::Refuse("tensor '" + proto.name() + "' has a negative extent");
    // This also keeps a zero from dividing `limit` below.
    if (extent == 0) continue;
    // Dividing instead of multiplying keeps the test itself from overflowing. With a limit of 1000
    // and extents 20, 50 and 2, the count goes to 20, then 1000, and the last extent is refused
    // because 1000 > 1000 / 2.
    if (count > limit / extent) {
      PrepareContext::Refuse("tensor '" + proto.name() + "' would hold more than " +
                             std::to_string(kMaxTensorBytes >> 20) + " MiB");
    }
    count *= extent;
  }
  return shape;
}

}  // namespace

Tensor ReadTensor(const TensorProto& proto, const Payloads& payloads) {
  // Either sign is enough: a list of external entries is refused even if the location field does
  // not say EXTERNAL.
  if (proto.data_location() == TensorProto::EXTERNAL || proto.external_data_size() > 0) {
    PrepareContext::Refuse("tensor '" + proto.name() + "' keeps its data in another file");
  }
  const ElementType& element = ElementTypeOf(proto);
  Tensor tensor;
  tensor.type = element.type;
  tensor.shape = ExtentsOf(proto, element.type);
  const int64_t count = tensor.Count();
  // Sized by the runtime's element: ten float16 values are 20 raw bytes but need 40 here.
  // ExtentsOf has already bounded the size.
  ResizeReadyToWrite(tensor.bytes, static_cast<size_t>(count) * ElementSize(element.type));
  const bool raw = proto.has_raw_data();
  Payload payload;
  if (raw) {
    const std::optional<Payload> found = payloads.Find(proto.raw_data());
    if (!found) PrepareContext::Refuse("tensor '" + proto.name() + "' has no readable raw data");
    payload = *found;
  }
  const auto rawSize = static_cast<int64_t>(payload.length);
  if (raw && TypedValues(proto) > 0) {
    PrepareContext::Refuse("tensor '" + proto.name() + "' holds both raw and typed data");
  }
  // The two counts agree only if every other field is empty. A float tensor with 3 floats and 1
  // int32 has 4 values against 3 and is refused.
  if (!raw && TypedValues(proto) != TypedCount(proto, element.field)) {
    PrepareContext::Refuse("tensor '" + proto.name() + "' holds values in a field of another type");
  }
  const int64_t held = raw ? rawSize / element.rawBytes : TypedCount(proto, element.field);
  // The division above rounds down, so raw data is also compared in bytes: 9 bytes of a 4-byte
  // type give 2 values, which would match a count of 2, but 9 is not 8.
  if (held != count || (raw && rawSize != count * element.rawBytes)) {
    PrepareContext::Refuse("tensor '" + proto.name() + "' holds " + std::to_string(held) +
                           " values where its extents promise " + std::to_string(count));
  }

  // Raw data of a type held at its own width is already in the runtime's form.
  const bool ownWidth = element.source != Source::F64 && element.source != Source::F16 &&
                        element.source != Source::BF16 && element.source != Source::BOOL;
  const auto readRaw = [&](std::span<uint8_t> into) {
    if (!payloads.bytes.Read(payload.offset, into)) {
      PrepareContext::Refuse("the raw data of tensor '" + proto.name() + "' cannot be read");
    }
  };
  // The destination has exactly the payload's size here, as both are `count` times the same width.
  // BOOL is kept out of this path although it is one byte wide, because its bytes must first be
  // reduced to true or false.
  if (raw && ownWidth) {
    readRaw({reinterpret_cast<uint8_t*>(tensor.bytes.data()), tensor.bytes.size()});
    return tensor;
  }
  // Raw data of other widths is converted element by element.
  std::vector<uint8_t> rawBytes(raw ? payload.length : 0);
  if (raw) readRaw(rawBytes);
  // Raw floats and raw int64s have returned above, so this case and the next find their values in
  // a typed field of the very same C++ type and can copy them whole.
  if (element.source == Source::F32) {
    std::copy(proto.float_data().begin(), proto.float_data().end(), tensor.Data<float>());
    return tensor;
  }
  if (element.source == Source::I64) {
    std::copy(proto.int64_data().begin(), proto.int64_data().end(), tensor.Data<int64_t>());
    return tensor;
  }
  // T is the runtime's type, while `element.source` still tells how the bits were stored. The
  // pointer argument only carries the type. The index fits an int for typed data, since `count`
  // equals the size of a protobuf field.
  VisitType<kAllTypes>(element.type, [&]<class T>(T*) {
    T* values = tensor.Data<T>();
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t bits = raw ? RawBits(rawBytes, i, element.rawBytes)
                                : TypedBits(proto, element.field, static_cast<int>(i));
      if constexpr (std::is_same_v<T, float>) {
        values[i] = FloatOf(element.source, bits);
      } else if constexpr (std::is_same_v<T, Bool>) {
        // A stored 2 becomes true rather than being kept as a byte of value 2.
        values[i] = (bits & 0xFF) != 0;
      } else {
        // The typed fields hold narrow types widened; their low bits are the value.
        values[i] = static_cast<T>(bits);
      }
    }
  });
  return tensor;
}

// Fills `kind` and the one member that belongs to it; the others keep their defaults. Readers must
// therefore look at `kind` first, as the typed getters of PrepareContext do.
Attribute ReadAttribute(const onnx::AttributeProto& proto, const Payloads& payloads) {
  using onnx::AttributeProto;
  Attribute attribute;
  switch (proto.type()) {
    case AttributeProto::INT:
      attribute.kind = Attribute::Kind::INT;
      attribute.i = proto.i();
      break;
    case AttributeProto::FLOAT:
      attribute.kind = Attribute::Kind::FLOAT;
      attribute.f = proto.f();
      break;
    case AttributeProto::STRING:
      attribute.kind = Attribute::Kind::STRING;
      attribute.s = proto.s();
      break;
    case AttributeProto::TENSOR:
      attribute.kind = Attribute::Kind::TENSOR;
      attribute.t = ReadTensor(proto.t(), payloads);
      break;
    case AttributeProto::INTS:
      attribute.kind = Attribute::Kind::INTS;
      attribute.ints.assign(proto.ints().begin(), proto.ints().end());
      break;
    case AttributeProto::FLOATS:
      attribute.kind = Attribute::Kind::FLOATS;
      attribute.floats.assign(proto.floats().begin(), proto.floats().end());
      break;
    case AttributeProto::STRINGS:
      attribute.kind = Attribute::Kind::STRINGS;
      attribute.strings.assign(proto.strings().begin(), proto.strings().end());
      break;
    // An attribute whose type was left undefined ends here too, even if one of its value fields is
    // set.
    default:
      PrepareContext::Refuse("attribute '" + proto.name() + "' is of a kind that is not supported");
  }
  return attribute;
}

}  // namespace ns_qim::runtime

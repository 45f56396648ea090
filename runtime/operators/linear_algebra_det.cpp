// Det: the determinant of each square matrix of the last two axes, by elimination with partial
// pivoting in double precision.
#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/operators/indexing.h"

namespace ns_qim::runtime::indexing {
namespace {

class DetStep final : public Step {
 public:
  DetStep(int64_t matrices, int64_t order) : matrices_(matrices), order_(order) {}

  static size_t ScratchBytes(int64_t order) {
    return static_cast<size_t>(order * order) * sizeof(double);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    auto* a = reinterpret_cast<double*>(scratch.data());
    const int64_t n = order_;
    for (int64_t m = 0; m < matrices_; ++m, x += n * n) {
      for (int64_t i = 0; i < n * n; ++i) a[i] = x[i];
      y[m] = static_cast<float>(Determinant(a, n));
    }
  }

 private:
  // Reduces `a` (n by n, row-major) to upper triangular form in place.
  static double Determinant(double* a, int64_t n) {
    double product = 1.0;
    for (int64_t c = 0; c < n; ++c) {
      int64_t pivot = c;
      for (int64_t r = c + 1; r < n; ++r) {
        if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
      }
      const double head = a[pivot * n + c];
      if (head == 0.0) return 0.0;
      if (pivot != c) {
        for (int64_t j = c; j < n; ++j) std::swap(a[c * n + j], a[pivot * n + j]);
        product = -product;
      }
      product *= head;
      for (int64_t r = c + 1; r < n; ++r) {
        const double factor = a[r * n + c] / head;
        for (int64_t j = c + 1; j < n; ++j) a[r * n + j] -= factor * a[c * n + j];
      }
    }
    return product;
  }

  int64_t matrices_;
  int64_t order_;
};

}  // namespace

std::unique_ptr<Step> PrepareDet(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) PrepareContext::Refuse("the input is not a float tensor");
  const size_t rank = x.shape.size();
  if (rank < 2 || x.shape[rank - 1] != x.shape[rank - 2]) {
    PrepareContext::Refuse("input of shape " + ShapeText(x.shape) + " holds no square matrices");
  }
  const int64_t order = x.shape.back();
  Shape shape(x.shape.begin(), x.shape.end() - 2);
  const int64_t matrices = ElementCount(shape);
  if (matrices == 0) {
    context.SetOutputConstant(0, Tensor(x.type, shape));
    return nullptr;
  }
  if (order == 0) {  // The determinant of an empty matrix is 1.
    Tensor ones(x.type, shape);
    for (int64_t m = 0; m < matrices; ++m) ones.Data<float>()[m] = 1.0F;
    context.SetOutputConstant(0, std::move(ones));
    return nullptr;
  }
  // A tensor holds at most 2^25 elements, which keeps this product far from overflow.
  context.AddWork(matrices * order * order * (order + 2) / 3);
  context.RequestScratch(DetStep::ScratchBytes(order));
  context.SetOutput(0, x.type, std::move(shape));
  return std::make_unique<DetStep>(matrices, order);
}

}  // namespace ns_qim::runtime::indexing

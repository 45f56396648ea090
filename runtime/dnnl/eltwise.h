// Which of the library's element-wise algorithms an operator is, for a step of its own or as the
// post-op of another.
#pragma once

#include <optional>
#include <string_view>

#include "dnnl/shapes.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

struct Eltwise {
  dnnl::algorithm algorithm;
  float alpha = 0;
  float beta = 0;
};

// For a node of one operand, with its attributes and constant bounds; none for other operators.
// Refuses what the library would compute otherwise.
std::optional<Eltwise> EltwiseOf(const PrepareContext& context);

struct Binary {
  dnnl::algorithm algorithm;
  bool commutes;
};

// For Add, Sub, Mul, Div, Max, Min and Sum; none for other operators.
std::optional<Binary> BinaryOf(std::string_view op);

}  // namespace ns_qim::runtime

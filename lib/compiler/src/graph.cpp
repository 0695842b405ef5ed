/*
 * Builds and checks the tensor graph. Each builder checks its input ids and shapes, then calls op.
 * op appends the output tensor, with its producer set to the new op's index, and then appends the
 * op itself, so ids created this way equal their positions. validate rechecks those links and also
 * requires non-empty shapes without zero dimensions and at least one output.
 */
#include "ipu/compiler/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace ipu::compiler {

std::string_view OpKind::name() const {
  // Names are looked up by the variant's alternative index, so their order must follow the
  // alternatives of Variant. The static_assert catches only a difference in count.
  static constexpr std::string_view kNames[] = {"matmul",    "add",        "mul",     "reshape",
                                                "transpose", "layer_norm", "softmax", "gelu"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value.index()];
}

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The product saturates at the uint64 maximum, and the check runs before each multiply. A zero
// dimension skips the check, which avoids dividing by zero, and makes the product 0. For example,
// [2^33, 2^32] stops at the second dimension because 2^33 exceeds max/2^32. An empty shape gives
// 1.
std::uint64_t element_count(const Shape& shape) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count = 1;
  for (std::size_t d : shape) {
    if (d != 0 && count > kMax / d) return kMax;
    count *= d;
  }
  return count;
}

TensorId Graph::tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpIndex> producer) {
  // The new tensor's id is its position in tensors.
  const TensorId id = tensors.size();
  tensors.push_back(Tensor{id, std::move(name), std::move(shape), kind, producer});
  return id;
}

CompileResult<void> Graph::check_inputs(std::string_view name, std::initializer_list<TensorId> ids) const {
  for (TensorId id : ids) {
    if (id >= tensors.size()) return std::unexpected(CompileError::graph(fmt::format("{}: unknown input", name)));
  }
  return {};
}

CompileResult<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape output_shape) {
  // Checks every input id itself, so an unknown id is rejected before anything is appended.
  for (TensorId id : inputs) {
    if (id >= tensors.size()) return std::unexpected(CompileError::graph(fmt::format("{}: unknown input", name)));
  }
  // The index is taken before the push, and the output tensor records it as its producer, which
  // validate requires.
  const OpIndex index = ops.size();
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Activation, index);
  ops.push_back(Op{index, std::move(name), std::move(inputs), std::move(kind), output});
  return output;
}

CompileResult<TensorId> Graph::matmul(std::string name, TensorId a, TensorId b) {
  if (auto ok = check_inputs(name, {a, b}); !ok) return std::unexpected(ok.error());
  const Shape& sa = tensors[a].shape;
  const Shape& sb = tensors[b].shape;
  // Only 2-D operands with matching inner sizes are accepted: [m, k] x [k, n] gives [m, n], for
  // example [4, 8] x [8, 3] gives [4, 3].
  if (sa.size() != 2 || sb.size() != 2 || sa[1] != sb[0]) {
    return std::unexpected(
        CompileError::graph(fmt::format("{}: incompatible matmul {} x {}", name, shape_text(sa), shape_text(sb))));
  }
  Shape shape{sa[0], sb[1]};
  return op(std::move(name), OpKind::Matmul{}, {a, b}, std::move(shape));
}

CompileResult<TensorId> Graph::binary(std::string name, OpKind kind, TensorId a, TensorId b) {
  // Only element-wise kinds make sense here; anything else is a caller bug.
  if (!kind.is<OpKind::Add>() && !kind.is<OpKind::Mul>()) std::abort();
  if (auto ok = check_inputs(name, {a, b}); !ok) return std::unexpected(ok.error());
  // Shapes must be equal exactly; there is no broadcasting.
  if (tensors[a].shape != tensors[b].shape) {
    return std::unexpected(CompileError::graph(fmt::format("{}: binary shapes differ", name)));
  }
  Shape shape = tensors[a].shape;
  return op(std::move(name), std::move(kind), {a, b}, std::move(shape));
}

CompileResult<TensorId> Graph::softmax(std::string name, TensorId input, std::size_t axis) {
  if (auto ok = check_inputs(name, {input}); !ok) return std::unexpected(ok.error());
  if (axis >= tensors[input].shape.size()) {
    return std::unexpected(CompileError::graph(fmt::format("{}: softmax axis out of range", name)));
  }
  Shape shape = tensors[input].shape;
  return op(std::move(name), OpKind::Softmax{axis}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (auto ok = check_inputs(name, {input}); !ok) return std::unexpected(ok.error());
  Shape shape = tensors[input].shape;
  return op(std::move(name), OpKind::Gelu{}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (auto ok = check_inputs(name, {input}); !ok) return std::unexpected(ok.error());
  Shape shape = tensors[input].shape;
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::transpose(std::string name, TensorId input, std::vector<std::size_t> permutation) {
  if (auto ok = check_inputs(name, {input}); !ok) return std::unexpected(ok.error());
  const Shape& in = tensors[input].shape;
  // The permutation must name each input axis exactly once. A wrong length fails before the loop;
  // {0, 0} fails at the second 0 through seen; {1, 0} on [4, 8] gives [8, 4].
  bool valid = permutation.size() == in.size();
  std::vector<bool> seen(in.size(), false);
  for (std::size_t axis : permutation) {
    if (!valid) break;
    if (axis >= in.size() || seen[axis]) {
      valid = false;
    } else {
      seen[axis] = true;
    }
  }
  if (!valid) {
    return std::unexpected(CompileError::graph(fmt::format("{}: invalid transpose permutation", name)));
  }
  Shape shape;
  shape.reserve(in.size());
  for (std::size_t axis : permutation) shape.push_back(in[axis]);
  return op(std::move(name), OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

void Graph::mark_output(TensorId tensor) {
  // An unknown id aborts instead of returning an error. Marking the same tensor twice lists it
  // twice in outputs.
  if (tensor >= tensors.size()) std::abort();
  tensors[tensor].kind = TensorKind::Output;
  outputs.push_back(tensor);
}

CompileResult<void> Graph::validate() const {
  // Each tensor's id must equal its position, and its shape must be non-empty with no zero
  // dimension.
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    const bool ok = t.id == i && !t.shape.empty() &&
                    std::none_of(t.shape.begin(), t.shape.end(), [](std::size_t d) { return d == 0; });
    if (!ok) return std::unexpected(CompileError::graph(fmt::format("invalid tensor {}", t.name)));
  }
  for (std::size_t j = 0; j < ops.size(); ++j) {
    const Op& o = ops[j];
    // Each op's id must equal its position, and its output and inputs must be in range.
    bool ok = o.id == j && o.output < tensors.size() &&
              std::all_of(o.inputs.begin(), o.inputs.end(), [&](TensorId t) { return t < tensors.size(); });
    // Runs only after the range check, so indexing tensors by o.output stays in bounds.
    if (ok) ok = tensors[o.output].producer == j;
    if (!ok) return std::unexpected(CompileError::graph(fmt::format("invalid op {}", o.name)));
  }
  if (outputs.empty()) return std::unexpected(CompileError::graph("graph has no outputs"));
  return {};
}

}  // namespace ipu::compiler

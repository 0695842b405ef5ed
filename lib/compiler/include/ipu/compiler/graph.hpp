#pragma once
// The tensor graph: named tensors of 32-bit floats, operations that each
// produce one new tensor, and the graph outputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"

namespace ipu::compiler {

// Index of a tensor in its graph.
using TensorId = std::size_t;
// Index of an operation in its graph.
using OpIndex = std::size_t;
using Shape = std::vector<std::size_t>;

enum class TensorKind : std::uint8_t { Input = 0, Weight = 1, Activation = 2, Output = 3 };

struct Tensor {
  TensorId id = 0;
  std::string name;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpIndex> producer;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// What an operation computes, with its payload.
struct OpKind {
  struct Matmul {
    friend bool operator==(const Matmul&, const Matmul&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    Shape shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  struct LayerNorm {
    float epsilon = 0.0F;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };
  using Variant = std::variant<Matmul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

  Variant value;

  OpKind() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> OpKind(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // The operation name, used as the kernel operation label: "matmul",
  // "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu".
  std::string_view name() const;

  friend bool operator==(const OpKind&, const OpKind&) = default;
};

struct Op {
  OpIndex id = 0;
  std::string name;
  std::vector<TensorId> inputs;
  OpKind kind;
  TensorId output = 0;

  friend bool operator==(const Op&, const Op&) = default;
};

// Shape written as a list: "[32, 64]".
std::string shape_text(const Shape& shape);

// Number of elements: the product of the dimensions (1 for no dimensions),
// saturating at the largest 64-bit value.
std::uint64_t element_count(const Shape& shape);

template <typename T>
using CompileResult = std::expected<T, CompileError>;

class Graph {
 public:
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends a tensor with the next id. Used directly for inputs and weights.
  TensorId tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpIndex> producer = std::nullopt);

  // The common step of every operation builder: appends the result tensor
  // (kind Activation) and the operation producing it.
  CompileResult<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape output_shape);

  CompileResult<TensorId> matmul(std::string name, TensorId a, TensorId b);
  // Element-wise operation of kind Add or Mul on two tensors of one shape.
  CompileResult<TensorId> binary(std::string name, OpKind kind, TensorId a, TensorId b);
  CompileResult<TensorId> softmax(std::string name, TensorId input, std::size_t axis);
  CompileResult<TensorId> gelu(std::string name, TensorId input);
  CompileResult<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  CompileResult<TensorId> transpose(std::string name, TensorId input, std::vector<std::size_t> permutation);

  // Marks a tensor as a graph output (its kind becomes Output).
  void mark_output(TensorId tensor);

  // Re-checks the structure: ids, shapes, operation links and outputs.
  CompileResult<void> validate() const;

 private:
  // A "{name}: unknown input" error unless every id names a tensor.
  CompileResult<void> check_inputs(std::string_view name, std::initializer_list<TensorId> ids) const;
};

}  // namespace ipu::compiler

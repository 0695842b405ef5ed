#pragma once
// The transformer encoder layer: its graph, deterministic weights and a
// bit-exact host reference of its output.

#include <cstddef>
#include <vector>

#include "ipu/compiler/graph.hpp"

namespace ipu::compiler {

struct EncoderDimensions {
  std::size_t sequence = 0;
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t ffn = 0;

  // The dimensions of the shipped model: 32, 64, 4, 256.
  static constexpr EncoderDimensions standard() { return EncoderDimensions{32, 64, 4, 256}; }
};

// Row-major weight matrices.
struct EncoderWeights {
  std::vector<float> wq;  // hidden x hidden
  std::vector<float> wk;  // hidden x hidden
  std::vector<float> wv;  // hidden x hidden
  std::vector<float> wo;  // hidden x hidden
  std::vector<float> w1;  // hidden x ffn
  std::vector<float> w2;  // ffn x hidden

  // Fixed, seed-free weights: element i of matrix m (1 = wq ... 6 = w2) is
  // (((17 i + 31 m) mod 101) - 50) / sqrt(fan_in * 50).
  static EncoderWeights deterministic(const EncoderDimensions& dimensions);
};

// Builds the encoder graph (22 tensors, 15 operations for valid dimensions).
CompileResult<Graph> encoder_graph(const EncoderDimensions& dimensions);

// Per-row normalisation without scale or shift (epsilon 1e-5).
std::vector<float> layer_norm(const std::vector<float>& values, std::size_t rows, std::size_t columns);

// a (rows x inner) times b (inner x columns), sums in index order.
std::vector<float> matmul(const std::vector<float>& a, const std::vector<float>& b, std::size_t rows, std::size_t inner,
                          std::size_t columns);

// The encoder output (sequence x hidden) for an input of sequence x hidden.
CompileResult<std::vector<float>> encoder_reference(const EncoderDimensions& dimensions,
                                                    const std::vector<float>& input, const EncoderWeights& weights);

// The fixed input of the reference command: ((13 i) mod 257 - 128) / 128.
std::vector<float> encoder_reference_input(std::size_t count);

// Summary of a list of floats: sum in index order from -0.0, and the
// minimum and maximum ignoring NaN.
struct ValueSummary {
  std::size_t elements = 0;
  float checksum = -0.0F;
  float min = 0.0F;
  float max = 0.0F;
};
ValueSummary summarize(const std::vector<float>& values);

}  // namespace ipu::compiler

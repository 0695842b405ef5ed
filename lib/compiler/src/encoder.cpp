/*
 * Builds a transformer encoder layer as a compiler graph and also evaluates an encoder layer
 * directly on the host in float, with weights and inputs generated from fixed index formulas.
 * encoder_graph adds the ops in order through Graph's builder methods and stops at the first
 * error. encoder_reference recomputes the layer with the local layer_norm and matmul helpers,
 * splitting attention into equal head slices. summarize reduces a result to its count, sum,
 * minimum and maximum. Every matrix is a flat row-major vector.
 */
#include "ipu/compiler/encoder.hpp"

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ipu::compiler {

namespace {

// The same epsilon feeds the graph's layer_norm ops and the host layer_norm; the static_assert
// fixes its exact float bit pattern.
constexpr float kEpsilon = 1e-5F;
static_assert(std::bit_cast<std::uint32_t>(kEpsilon) == 0x3727C5ACU);
constexpr float kGeluCubic = std::bit_cast<float>(0x3D372713U);  // 0.044715
constexpr float kGeluScale = std::bit_cast<float>(0x3F4C422AU);  // 0.7978846 (sqrt(2/pi))

// Each value is (17*i + 31*matrix) mod 101 shifted into [-50, 50] and divided by sqrt(fan_in*50).
// For example, i=0 and matrix=1 give 31-50 = -19, which becomes -19/10 = -1.9 when fan_in is 2.
// The `matrix` number gives each weight matrix its own sequence.
std::vector<float> weight_matrix(std::size_t count, std::uint64_t matrix, std::size_t fan_in) {
  const float scale = std::sqrt(static_cast<float>(fan_in) * 50.0F);
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The modulo is taken on unsigned values so it never sees a negative operand; the centring
    // subtraction is done afterwards in int64.
    const auto numerator = static_cast<std::int64_t>((17 * static_cast<std::uint64_t>(i) + 31 * matrix) % 101) - 50;
    values[i] = static_cast<float>(numerator) / scale;
  }
  return values;
}

}  // namespace

// The six matrices are seeded 1 to 6 in aggregate order. Each scale uses the matrix's input
// dimension, which is hidden for all of them except w2, whose fan-in is ffn. w1 (hidden×ffn) and
// w2 (ffn×hidden) share the hidden*ffn element count.
EncoderWeights EncoderWeights::deterministic(const EncoderDimensions& d) {
  const std::size_t square = d.hidden * d.hidden;
  const std::size_t wide = d.hidden * d.ffn;
  return EncoderWeights{
      weight_matrix(square, 1, d.hidden), weight_matrix(square, 2, d.hidden), weight_matrix(square, 3, d.hidden),
      weight_matrix(square, 4, d.hidden), weight_matrix(wide, 5, d.hidden),   weight_matrix(wide, 6, d.ffn),
  };
}

CompileResult<Graph> encoder_graph(const EncoderDimensions& d) {
  // Rejects zero sizes and any head count that does not divide hidden, because attention is split
  // into equal head slices. ffn is not checked here; Graph::validate rejects a zero dimension
  // later.
  if (d.hidden == 0 || d.sequence == 0 || d.heads == 0 || d.hidden % d.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  Graph g;
  const TensorId input = g.tensor("input", {d.sequence, d.hidden}, TensorKind::Input);
  const TensorId wq = g.tensor("wq", {d.hidden, d.hidden}, TensorKind::Weight);
  const TensorId wk = g.tensor("wk", {d.hidden, d.hidden}, TensorKind::Weight);
  const TensorId wv = g.tensor("wv", {d.hidden, d.hidden}, TensorKind::Weight);
  const TensorId wo = g.tensor("wo", {d.hidden, d.hidden}, TensorKind::Weight);
  const TensorId w1 = g.tensor("w1", {d.hidden, d.ffn}, TensorKind::Weight);
  const TensorId w2 = g.tensor("w2", {d.ffn, d.hidden}, TensorKind::Weight);

  // Each builder call returns an expected tensor id. The first error is passed on unchanged and no
  // later ops are added. Ops are appended in this order, which becomes their OpIndex.
  auto norm1 = g.layer_norm("norm1", input, kEpsilon);
  if (!norm1) return std::unexpected(norm1.error());
  auto q = g.matmul("q", *norm1, wq);
  if (!q) return std::unexpected(q.error());
  auto k = g.matmul("k", *norm1, wk);
  if (!k) return std::unexpected(k.error());
  auto v = g.matmul("v", *norm1, wv);
  if (!v) return std::unexpected(v.error());
  // k is transposed so that q [sequence, hidden] times k^T [hidden, sequence] gives [sequence,
  // sequence] scores.
  auto k_transpose = g.transpose("k_transpose", *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  auto scores = g.matmul("attention_scores", *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  auto softmax = g.softmax("attention_softmax", *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  auto context = g.matmul("attention_context", *softmax, *v);
  if (!context) return std::unexpected(context.error());
  auto projection = g.matmul("attention_projection", *context, wo);
  if (!projection) return std::unexpected(projection.error());
  auto residual = g.binary("attention_residual", OpKind::Add{}, input, *projection);
  if (!residual) return std::unexpected(residual.error());
  auto norm2 = g.layer_norm("norm2", *residual, kEpsilon);
  if (!norm2) return std::unexpected(norm2.error());
  auto up = g.matmul("ffn_up", *norm2, w1);
  if (!up) return std::unexpected(up.error());
  auto gelu = g.gelu("ffn_gelu", *up);
  if (!gelu) return std::unexpected(gelu.error());
  auto down = g.matmul("ffn_down", *gelu, w2);
  if (!down) return std::unexpected(down.error());
  auto out = g.binary("ffn_residual", OpKind::Add{}, *residual, *down);
  if (!out) return std::unexpected(out.error());
  // Only the final residual is marked, which satisfies Graph::validate's requirement of at least
  // one output.
  g.mark_output(*out);
  return g;
}

// Normalises each row with the population variance (dividing by columns) and with epsilon inside
// the sqrt; no scale or bias is applied. values must hold rows*columns elements.
std::vector<float> layer_norm(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  std::vector<float> out(values.size());
  const auto n = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * columns;
    // Starting from -0.0 makes the sum depend only on the elements, since -0.0 + x equals x for
    // every x, including -0.0.
    float sum = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) sum += row[c];
    const float mean = sum / n;
    float squares = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      const float delta = row[c] - mean;
      squares += delta * delta;
    }
    const float variance = squares / n;
    const float inv = 1.0F / std::sqrt(variance + kEpsilon);
    for (std::size_t c = 0; c < columns; ++c) out[r * columns + c] = (row[c] - mean) * inv;
  }
  return out;
}

// a is rows×inner and b is inner×columns, both row-major. Sizes are not checked, so callers must
// pass vectors that match. Each output sums over k in increasing order.
std::vector<float> matmul(const std::vector<float>& a, const std::vector<float>& b, std::size_t rows, std::size_t inner,
                          std::size_t columns) {
  std::vector<float> out(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < inner; ++k) sum += a[r * inner + k] * b[k * columns + c];
      out[r * columns + c] = sum;
    }
  }
  return out;
}

CompileResult<std::vector<float>> encoder_reference(const EncoderDimensions& dimensions,
                                                    const std::vector<float>& input, const EncoderWeights& weights) {
  const std::size_t S = dimensions.sequence;
  const std::size_t H = dimensions.hidden;
  const std::size_t F = dimensions.ffn;
  if (input.size() != S * H) return std::unexpected(CompileError::graph("encoder input size mismatch"));
  // Head width. For example, hidden 64 with 4 heads gives d = 16, and head h uses columns h*16 to
  // h*16+15 of q, k, v and context.
  const std::size_t d = H / dimensions.heads;

  const std::vector<float> norm1 = layer_norm(input, S, H);
  const std::vector<float> q = matmul(norm1, weights.wq, S, H, H);
  const std::vector<float> k = matmul(norm1, weights.wk, S, H, H);
  const std::vector<float> v = matmul(norm1, weights.wv, S, H, H);

  std::vector<float> context(S * H, 0.0F);
  const float scale = std::sqrt(static_cast<float>(d));
  for (std::size_t h = 0; h < dimensions.heads; ++h) {
    const std::size_t o = h * d;
    std::vector<float> scores(S * S);
    for (std::size_t i = 0; i < S; ++i) {
      for (std::size_t j = 0; j < S; ++j) {
        float sum = 0.0F;
        for (std::size_t t = 0; t < d; ++t) sum += q[i * H + o + t] * k[j * H + o + t];
        scores[i * S + j] = sum / scale;
      }
    }
    for (std::size_t i = 0; i < S; ++i) {
      float* row = scores.data() + i * S;
      // Subtracting the row maximum before expf makes the largest exponent 0, which avoids
      // overflow, and leaves the row sum at least 1 unless an entry is NaN. fmax skips NaN
      // operands.
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < S; ++j) m = std::fmax(m, row[j]);
      float sum = 0.0F;
      for (std::size_t j = 0; j < S; ++j) {
        row[j] = ::expf(row[j] - m);
        sum += row[j];
      }
      for (std::size_t j = 0; j < S; ++j) row[j] /= sum;
    }
    for (std::size_t i = 0; i < S; ++i) {
      for (std::size_t t = 0; t < d; ++t) {
        float sum = 0.0F;
        for (std::size_t j = 0; j < S; ++j) sum += scores[i * S + j] * v[j * H + o + t];
        context[i * H + o + t] = sum;
      }
    }
  }

  const std::vector<float> projection = matmul(context, weights.wo, S, H, H);
  std::vector<float> residual(S * H);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projection[i];

  const std::vector<float> norm2 = layer_norm(residual, S, H);
  std::vector<float> up = matmul(norm2, weights.w1, S, H, F);
  // Tanh-form GELU, 0.5x(1 + tanh(scale*(x + cubic*x^3))), applied in place to up before the down
  // projection.
  for (float& x : up) {
    const float cubic = x * x * x * kGeluCubic;
    x = (::tanhf((cubic + x) * kGeluScale) + 1.0F) * (0.5F * x);
  }
  const std::vector<float> down = matmul(up, weights.w2, S, F, H);
  std::vector<float> output(S * H);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
  return output;
}

// Value i is (13*i mod 257) - 128 scaled by 1/128, so every value lies in [-1, 1]. For example,
// i=1 gives (13-128)/128 = -0.8984375.
std::vector<float> encoder_reference_input(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto centred = static_cast<std::int64_t>((13 * static_cast<std::uint64_t>(i)) % 257) - 128;
    values[i] = static_cast<float>(centred) * 0.0078125F;
  }
  return values;
}

// Empty input gives 0 elements, checksum -0.0, min +inf and max -inf. fmin and fmax ignore NaN
// entries, but a single NaN makes the checksum NaN.
ValueSummary summarize(const std::vector<float>& values) {
  ValueSummary summary;
  summary.elements = values.size();
  summary.checksum = -0.0F;
  summary.min = std::numeric_limits<float>::infinity();
  summary.max = -std::numeric_limits<float>::infinity();
  for (float x : values) {
    summary.checksum += x;
    summary.min = std::fmin(summary.min, x);
    summary.max = std::fmax(summary.max, x);
  }
  return summary;
}

}  // namespace ipu::compiler

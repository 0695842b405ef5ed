/*
 * Unit tests of the encoder compiler library: the fixed graph built from the standard dimensions,
 * rejection of unusable dimensions, the deterministic weights and input ramp, the float32
 * reference kernels, and the summary of the full reference run. The graph tests rely on tensors 0
 * to 6 having no producer and each later tensor id k being produced by op k - 7. Numbers are
 * compared with exact equality, so each expected float must be bit-for-bit what the library
 * computes.
 */
#include "ipu/compiler/encoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

using namespace ipu::compiler;

TEST(EncoderGraph, HasTheFixedTensorsAndOperations) {
  auto graph = encoder_graph(EncoderDimensions::standard());
  ASSERT_TRUE(graph);
  const Graph& g = *graph;
  ASSERT_EQ(g.tensors.size(), 22U);
  ASSERT_EQ(g.ops.size(), 15U);
  EXPECT_EQ(g.outputs, std::vector<TensorId>{21});
  EXPECT_EQ(g.tensors[21].name, "ffn_residual");
  EXPECT_EQ(g.tensors[21].kind, TensorKind::Output);
  EXPECT_TRUE(g.validate());

  // Rows are indexed by TensorId; inputs lists the tensors read by the op that produces that
  // tensor.
  struct Row {
    const char* name;
    TensorKind kind;
    Shape shape;
    std::vector<TensorId> inputs;  // of the producing operation
  };
  const Row rows[] = {
      {"input", TensorKind::Input, {32, 64}, {}},
      {"wq", TensorKind::Weight, {64, 64}, {}},
      {"wk", TensorKind::Weight, {64, 64}, {}},
      {"wv", TensorKind::Weight, {64, 64}, {}},
      {"wo", TensorKind::Weight, {64, 64}, {}},
      {"w1", TensorKind::Weight, {64, 256}, {}},
      {"w2", TensorKind::Weight, {256, 64}, {}},
      {"norm1", TensorKind::Activation, {32, 64}, {0}},
      {"q", TensorKind::Activation, {32, 64}, {7, 1}},
      {"k", TensorKind::Activation, {32, 64}, {7, 2}},
      {"v", TensorKind::Activation, {32, 64}, {7, 3}},
      {"k_transpose", TensorKind::Activation, {64, 32}, {9}},
      {"attention_scores", TensorKind::Activation, {32, 32}, {8, 11}},
      {"attention_softmax", TensorKind::Activation, {32, 32}, {12}},
      {"attention_context", TensorKind::Activation, {32, 64}, {13, 10}},
      {"attention_projection", TensorKind::Activation, {32, 64}, {14, 4}},
      {"attention_residual", TensorKind::Activation, {32, 64}, {0, 15}},
      {"norm2", TensorKind::Activation, {32, 64}, {16}},
      {"ffn_up", TensorKind::Activation, {32, 256}, {17, 5}},
      {"ffn_gelu", TensorKind::Activation, {32, 256}, {18}},
      {"ffn_down", TensorKind::Activation, {32, 64}, {19, 6}},
      {"ffn_residual", TensorKind::Output, {32, 64}, {16, 20}},
  };
  // E.g. q (id 8) must come from op 1, a matmul of norm1 (7) and wq (1).
  for (TensorId id = 0; id < 22; ++id) {
    const Tensor& t = g.tensors[id];
    EXPECT_EQ(t.name, rows[id].name);
    EXPECT_EQ(t.kind, rows[id].kind) << t.name;
    EXPECT_EQ(t.shape, rows[id].shape) << t.name;
    if (id < 7) {
      EXPECT_FALSE(t.producer) << t.name;
    } else {
      ASSERT_EQ(t.producer, std::optional<OpIndex>(id - 7)) << t.name;
      EXPECT_EQ(g.ops[id - 7].inputs, rows[id].inputs) << t.name;
    }
  }
  const char* kinds[] = {"layer_norm", "matmul", "matmul",     "matmul", "transpose", "matmul", "softmax", "matmul",
                         "matmul",     "add",    "layer_norm", "matmul", "gelu",      "matmul", "add"};
  for (OpIndex k = 0; k < 15; ++k) EXPECT_EQ(g.ops[k].kind.name(), kinds[k]) << k;
  const auto* norm = g.ops[0].kind.get_if<OpKind::LayerNorm>();
  ASSERT_NE(norm, nullptr);
  // Compared as a bit pattern, so the stored epsilon is pinned exactly rather than approximately.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(norm->epsilon), 0x3727C5ACU);
  EXPECT_EQ(g.ops[4].kind, OpKind(OpKind::Transpose{{1, 0}}));
  EXPECT_EQ(g.ops[6].kind, OpKind(OpKind::Softmax{1}));
}

TEST(EncoderGraph, RejectsUnusableDimensions) {
  // Each case differs from {32, 64, 4, 256} in one field: a third field of 3, or a zero in one of
  // the first three; all fail when the graph is built.
  for (const EncoderDimensions d : {EncoderDimensions{32, 64, 3, 256}, EncoderDimensions{0, 64, 4, 256},
                                    EncoderDimensions{32, 0, 4, 256}, EncoderDimensions{32, 64, 0, 256}}) {
    auto graph = encoder_graph(d);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().message(), "invalid graph: invalid encoder dimensions");
  }
  // The feed-forward width is only caught by validation.
  auto graph = encoder_graph(EncoderDimensions{32, 64, 4, 0});
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->validate().error().message(), "invalid graph: invalid tensor w1");
}

TEST(EncoderWeights, FollowTheFixedFormula) {
  const auto w = EncoderWeights::deterministic(EncoderDimensions::standard());
  EXPECT_EQ(w.wq.size(), 4096U);
  EXPECT_EQ(w.wo.size(), 4096U);
  EXPECT_EQ(w.w1.size(), 16384U);
  EXPECT_EQ(w.w2.size(), 16384U);
  // The divisors are sqrt(3200) and sqrt(12800); for w2 the entry i is ((17 * i + 186) % 101) -
  // 50, so i = 0 gives 186 % 101 - 50 = 35.
  const float s64 = std::sqrt(3200.0F);
  const float s256 = std::sqrt(12800.0F);
  EXPECT_EQ(w.wq[0], -19.0F / s64);
  EXPECT_EQ(w.wq[1], -2.0F / s64);
  EXPECT_EQ(w.wk[0], ((62 % 101) - 50) / s64);
  EXPECT_EQ(w.w1[0], ((155 % 101) - 50) / s64);
  EXPECT_EQ(w.w2[0], 35.0F / s256);
  EXPECT_EQ(w.w2[16383], static_cast<float>(static_cast<int>((17 * 16383 + 186) % 101) - 50) / s256);
}

TEST(EncoderReference, InputIsTheFixedRamp) {
  const auto input = encoder_reference_input(2048);
  ASSERT_EQ(input.size(), 2048U);
  // These are exact binary fractions (e.g. -115/128), so equality does not depend on rounding.
  EXPECT_EQ(input[0], -1.0F);
  EXPECT_EQ(input[1], -0.8984375F);
  EXPECT_EQ(input[20], -0.9765625F);
  for (float x : input) EXPECT_TRUE(x >= -1.0F && x <= 1.0F);
}

TEST(EncoderReference, MatmulRoundsEachProductBeforeAdding) {
  // x*x = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11; added to -(1 + 2^-11) that
  // gives 0, where a fused multiply-add would keep 2^-24.
  const float x = 1.0F + 0x1p-12F;
  const auto out = matmul({-1.0F, x}, {1.0F + 0x1p-11F, x}, 1, 2, 1);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0], 0.0F);

  // The arguments are read as a 2x3 matrix times a 3x2 one: row one gives 1 + 3 = 4 and 2 + 3 = 5,
  // row two gives 4 + 6 = 10 and 5 + 6 = 11.
  const auto product = matmul({1, 2, 3, 4, 5, 6}, {1, 0, 0, 1, 1, 1}, 2, 3, 2);
  EXPECT_EQ(product, (std::vector<float>{4, 5, 10, 11}));
}

TEST(EncoderReference, LayerNormNormalisesEachRow) {
  const auto out = layer_norm({1, 2, 3, 4, 10, 10, 10, 10}, 2, 4);
  // Row 1 to 4 has mean 2.5 and variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, plus epsilon
  // 1e-5; the constant row centres to all zeros.
  const float inv = 1.0F / std::sqrt(1.25F + 1e-5F);
  EXPECT_EQ(out, (std::vector<float>{-1.5F * inv, -0.5F * inv, 0.5F * inv, 1.5F * inv, 0, 0, 0, 0}));
}

TEST(EncoderReference, RejectsAnInputOfTheWrongSize) {
  const auto d = EncoderDimensions::standard();
  // 2047 is one short of the 32 x 64 = 2048 values the standard encoder reads.
  auto result = encoder_reference(d, std::vector<float>(2047), EncoderWeights::deterministic(d));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid graph: encoder input size mismatch");
}

TEST(EncoderReference, SummaryOfTheStandardEncoder) {
  const auto d = EncoderDimensions::standard();
  auto output = encoder_reference(d, encoder_reference_input(2048), EncoderWeights::deterministic(d));
  ASSERT_TRUE(output);
  ASSERT_EQ(output->size(), 2048U);
  const auto summary = summarize(*output);
  // Cross-checked against an independent float32 model of the same sums
  // using the platform's expf and tanhf.
  EXPECT_EQ(fmt::format("{} {:.9f} {:.9f} {:.9f}", summary.elements, summary.checksum, summary.min, summary.max),
            "2048 -508.963409424 -24.064968109 24.023117065");
}

TEST(EncoderReference, SummaryIgnoresNaN) {
  // The NaN is counted and makes the checksum NaN, but min and max skip it.
  const auto summary = summarize({std::nanf(""), 2.0F, -3.0F});
  EXPECT_EQ(summary.elements, 3U);
  EXPECT_EQ(summary.min, -3.0F);
  EXPECT_EQ(summary.max, 2.0F);
  EXPECT_TRUE(std::isnan(summary.checksum));
  // An empty input keeps the starting values: a negative-zero checksum, min of +infinity and max
  // of -infinity.
  const auto empty = summarize({});
  EXPECT_TRUE(std::signbit(empty.checksum));
  EXPECT_EQ(empty.min, INFINITY);
  EXPECT_EQ(empty.max, -INFINITY);
}

}  // namespace

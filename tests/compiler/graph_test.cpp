/*
 * Checks the graph builders, the structural validator and the error type they return. Each builder
 * call appends one operation and one result tensor, and infers the result shape from its operands.
 * A rejected call returns a Graph-kind CompileError whose message names the operation, and it must
 * leave the tensor and op lists exactly as they were. The validator is run on a small
 * matmul-then-gelu graph after one or more fields are broken by hand, and it must report only the
 * first broken invariant. The last test fixes the message, debug, cause and report forms of
 * CompileError.
 */
#include "ipu/compiler/graph.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ipu/support/error.hpp"

namespace {

using namespace ipu::compiler;

// Six tensors registered in a fixed order, with each name encoding the shape so that the failure
// cases can pick operands that mismatch in a particular way. A fresh Fixture is built for every
// case, so no case sees the tensors or ops that an earlier case added.
struct Fixture {
  Graph graph;
  TensorId a32x64;
  TensorId b64x64;
  TensorId c32x64;
  TensorId d32x32;
  TensorId v64;
  TensorId e32x64x1;

  Fixture() {
    a32x64 = graph.tensor("a", {32, 64}, TensorKind::Input);
    b64x64 = graph.tensor("b", {64, 64}, TensorKind::Weight);
    c32x64 = graph.tensor("c", {32, 64}, TensorKind::Input);
    d32x32 = graph.tensor("d", {32, 32}, TensorKind::Input);
    v64 = graph.tensor("v", {64}, TensorKind::Input);
    e32x64x1 = graph.tensor("e", {32, 64, 1}, TensorKind::Input);
  }
};

TEST(GraphBuilders, ProduceResultTensorsAndOperations) {
  Fixture f;
  Graph& g = f.graph;
  // The matmul result takes the rows of the left operand and the columns of the right one: [32,
  // 64] x [64, 64] gives [32, 64].
  auto q = g.matmul("q", f.a32x64, f.b64x64);
  ASSERT_TRUE(q);
  EXPECT_EQ(g.tensors[*q].shape, (Shape{32, 64}));
  auto t = g.transpose("t", f.a32x64, {1, 0});
  ASSERT_TRUE(t);
  EXPECT_EQ(g.tensors[*t].shape, (Shape{64, 32}));
  auto s = g.softmax("s", f.d32x32, 1);
  ASSERT_TRUE(s);
  auto sum = g.binary("sum", OpKind::Add{}, f.a32x64, f.c32x64);
  ASSERT_TRUE(sum);
  auto n = g.layer_norm("n", *sum, 1e-5F);
  ASSERT_TRUE(n);
  auto gl = g.gelu("g", *n);
  ASSERT_TRUE(gl);
  // Output dimension i is input dimension perm[i]. For [2, 3, 4] with {2, 0, 1} this gives [4, 2,
  // 3]. The input "x" is created inline as a plain tensor, so it adds no operation.
  auto t3 = g.transpose("t3", g.tensor("x", {2, 3, 4}, TensorKind::Input), {2, 0, 1});
  ASSERT_TRUE(t3);
  EXPECT_EQ(g.tensors[*t3].shape, (Shape{4, 2, 3}));

  // There are seven builder calls in order: q, t, s, sum, n, g and t3. Their indices (0 to 6) are
  // the op ids, which is why ops[4] below is the layer norm.
  ASSERT_EQ(g.ops.size(), 7U);
  const Op& op = g.ops[0];
  EXPECT_EQ(op.id, 0U);
  EXPECT_EQ(op.name, "q");
  EXPECT_EQ(op.inputs, (std::vector<TensorId>{f.a32x64, f.b64x64}));
  EXPECT_EQ(op.output, *q);
  EXPECT_TRUE(op.kind.is<OpKind::Matmul>());
  const Tensor& result = g.tensors[*q];
  EXPECT_EQ(result.id, *q);
  EXPECT_EQ(result.name, "q");
  EXPECT_EQ(result.kind, TensorKind::Activation);
  // The result tensor records the index of the op that produced it, which the validator later
  // cross-checks against the op's output.
  EXPECT_EQ(result.producer, std::optional<OpIndex>(0));
  EXPECT_EQ(g.ops[1].kind, OpKind(OpKind::Transpose{{1, 0}}));
  EXPECT_EQ(g.ops[2].kind, OpKind(OpKind::Softmax{1}));
  EXPECT_EQ(g.ops[4].kind, OpKind(OpKind::LayerNorm{1e-5F}));

  // The two arrays are parallel: kinds[i].name() must equal names[i]. The payloads such as epsilon
  // 1.0 and axis 0 are arbitrary, because only the name is compared.
  const char* names[] = {"matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax", "gelu"};
  const OpKind kinds[] = {OpKind::Matmul{},    OpKind::Add{},           OpKind::Mul{},      OpKind::Reshape{},
                          OpKind::Transpose{}, OpKind::LayerNorm{1.0F}, OpKind::Softmax{0}, OpKind::Gelu{}};
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(kinds[i].name(), names[i]);
}

// Each case runs on its own fixture and compares the tensor and op lists with a copy taken before
// the call, so a builder must check everything before it appends anything.
TEST(GraphBuilders, RejectBadOperandsAndLeaveTheGraphUnchanged) {
  struct Case {
    std::function<CompileResult<TensorId>(Fixture&)> build;
    std::string message;
  };
  // Expected failures are shape mismatches (inner matmul dimensions 64 against 32, a rank-1 left
  // operand), binary shapes that differ even when the element counts match (no broadcasting of
  // [32, 64, 1]), a softmax axis equal to the rank, and unknown tensor ids.
  const Case cases[] = {
      {[](Fixture& f) { return f.graph.matmul("q", f.a32x64, f.c32x64); },
       "invalid graph: q: incompatible matmul [32, 64] x [32, 64]"},
      {[](Fixture& f) { return f.graph.matmul("m", f.v64, f.b64x64); },
       "invalid graph: m: incompatible matmul [64] x [64, 64]"},
      {[](Fixture& f) { return f.graph.binary("add", OpKind::Add{}, f.a32x64, f.b64x64); },
       "invalid graph: add: binary shapes differ"},
      {[](Fixture& f) { return f.graph.binary("mul", OpKind::Mul{}, f.a32x64, f.e32x64x1); },
       "invalid graph: mul: binary shapes differ"},
      {[](Fixture& f) { return f.graph.softmax("s", f.d32x32, 2); }, "invalid graph: s: softmax axis out of range"},
      {[](Fixture& f) {
         // A permutation that repeats an axis is rejected.
         return f.graph.transpose("t", f.a32x64, {0, 0});
       },
       "invalid graph: t: invalid transpose permutation"},
      {[](Fixture& f) { return f.graph.transpose("t", f.a32x64, {1}); },
       "invalid graph: t: invalid transpose permutation"},
      {[](Fixture& f) {
         // A permutation of the right length that names an axis past the rank is rejected. The
         // case before it has the wrong length.
         return f.graph.transpose("t", f.a32x64, {0, 2});
       },
       "invalid graph: t: invalid transpose permutation"},
      {[](Fixture& f) {
         // The generic op builder checks every input, so one unknown id among valid ones is enough
         // to reject the op.
         return f.graph.op("o", OpKind::Gelu{}, {f.a32x64, 99}, {32, 64});
       },
       "invalid graph: o: unknown input"},
      {[](Fixture& f) { return f.graph.gelu("g", 4711); }, "invalid graph: g: unknown input"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The copy is taken before the build so that a failed builder can be shown to have changed
    // neither tensors nor ops.
    const Graph before = f.graph;
    auto result = c.build(f);
    // The message is streamed into each assertion so that a failure shows which case broke.
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), CompileError::Kind::Graph);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(f.graph.tensors, before.tensors) << c.message;
    EXPECT_EQ(f.graph.ops, before.ops) << c.message;
  }
}

// mark_output does not deduplicate: marking the same tensor twice lists it twice. It also switches
// the tensor's kind to Output.
TEST(GraphBuilders, MarkOutputAppendsEveryTime) {
  Fixture f;
  f.graph.mark_output(f.a32x64);
  f.graph.mark_output(f.a32x64);
  EXPECT_EQ(f.graph.outputs, (std::vector<TensorId>{f.a32x64, f.a32x64}));
  EXPECT_EQ(f.graph.tensors[f.a32x64].kind, TensorKind::Output);
}

// Each case rebuilds the same valid graph (tensors x, w, h, out and ops h, out), applies its
// damage, and then expects either success (an empty message) or one exact message. Errors about a
// tensor's producer are reported against the op named h, not against the tensor.
TEST(GraphValidate, ReportsTheFirstBrokenInvariant) {
  struct Case {
    std::function<void(Graph&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {[](Graph&) {}, ""},
      {[](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
      {[](Graph& g) {
         // Any zero dimension makes a tensor invalid. The empty shape in the next case is rejected
         // as well, so rank 0 is not allowed.
         g.tensor("zero", {4, 0}, TensorKind::Input);
       },
       "invalid graph: invalid tensor zero"},
      {[](Graph& g) { g.tensor("scalar", {}, TensorKind::Weight); }, "invalid graph: invalid tensor scalar"},
      {[](Graph& g) { g.tensors[1].id = 7; }, "invalid graph: invalid tensor w"},
      {[](Graph& g) { g.tensors[2].producer = 1; }, "invalid graph: invalid op h"},
      {[](Graph& g) { g.tensors[2].producer.reset(); }, "invalid graph: invalid op h"},
      {[](Graph& g) { g.ops[1].inputs.push_back(22); }, "invalid graph: invalid op out"},
      {[](Graph& g) { g.ops[1].output = 22; }, "invalid graph: invalid op out"},
      {[](Graph& g) { g.ops[0].id = 1; }, "invalid graph: invalid op h"},
      // Tensors are checked before operations, operations before outputs.
      {[](Graph& g) {
         // This case breaks an op, the outputs and a tensor all at once, yet only the tensor error
         // is expected.
         g.ops[0].id = 5;
         g.outputs.clear();
         g.tensor("empty", {}, TensorKind::Input);
       },
       "invalid graph: invalid tensor empty"},
  };
  for (const auto& c : cases) {
    Graph g;
    const TensorId x = g.tensor("x", {2, 4}, TensorKind::Input);
    const TensorId w = g.tensor("w", {4, 4}, TensorKind::Weight);
    auto h = g.matmul("h", x, w);
    ASSERT_TRUE(h);
    auto out = g.gelu("out", *h);
    ASSERT_TRUE(out);
    g.mark_output(*out);
    // The damage is applied after mark_output, so clearing the outputs removes a real output, not
    // an empty list.
    c.damage(g);
    auto result = g.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// Each constructor (graph, memory, exchange) prefixes its own phrase to the message and wraps its
// detail in Kind(...) in debug().
TEST(CompileErrorForm, DisplayDebugAndCauses) {
  const auto graph = CompileError::graph("graph has no outputs");
  EXPECT_EQ(graph.message(), "invalid graph: graph has no outputs");
  EXPECT_EQ(graph.debug(), "Graph(\"graph has no outputs\")");
  EXPECT_TRUE(graph.causes().empty());
  EXPECT_EQ(graph.source(), nullptr);

  const auto memory = CompileError::memory("address overflow");
  EXPECT_EQ(memory.message(), "SRAM allocation failed: address overflow");
  EXPECT_EQ(memory.debug(), "Memory(\"address overflow\")");
  EXPECT_TRUE(memory.causes().empty());

  // Any chained error of the exchange generator can be wrapped.
  struct FakeExchangeError {
    // Any type with message, causes and debug can be wrapped by CompileError::exchange. Here the
    // wrapped message becomes the only entry of causes(), and source() exposes the inner debug
    // text.
    std::string message() const { return "exchange count 0 is outside 1..=4148"; }
    std::vector<std::string> causes() const { return {}; }
    std::string debug() const { return "Count(0)"; }
  };
  const auto exchange = CompileError::exchange(FakeExchangeError{});
  EXPECT_EQ(exchange.kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(exchange.message(), "exchange lowering failed: exchange count 0 is outside 1..=4148");
  EXPECT_EQ(exchange.debug(), "Exchange(Count(0))");
  EXPECT_EQ(exchange.causes(), std::vector<std::string>{"exchange count 0 is outside 1..=4148"});
  ASSERT_NE(exchange.source(), nullptr);
  EXPECT_EQ(exchange.source()->debug, "Count(0)");

  // The report prints the top message and then a "Caused by:" block with one indented line per
  // cause. With no causes, as for the graph error below, only the first line remains.
  const auto report = ipu::support::Error::from(exchange).report();
  EXPECT_EQ(report,
            "Error: exchange lowering failed: exchange count 0 is outside 1..=4148\n\nCaused by:\n"
            "    exchange count 0 is outside 1..=4148\n");
  EXPECT_EQ(ipu::support::Error::from(graph).report(), "Error: invalid graph: graph has no outputs\n");
}

}  // namespace

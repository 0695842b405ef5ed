#pragma once
// The exchange code generator: C600 topology and timing, instruction words,
// program builders.

#include "ipu/exchange/builder.hpp"
#include "ipu/exchange/error.hpp"
#include "ipu/exchange/program.hpp"
#include "ipu/exchange/topology.hpp"

// The SSE4.2 GRU gate kernel: 4 lanes, separate multiply and add.
#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL sse42

namespace tarvo::gru_kernels::sse42 {
namespace {
using Ops = simd_lanes::Sse42<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::gru_kernels::sse42

#include "tarvo/simd/gru_gates_kernels.inc"

// The AVX2 GRU gate kernel: 8 lanes, fused multiply-add where the gate formulas allow it.
#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL avx2

namespace tarvo::gru_kernels::avx2 {
namespace {
using Ops = simd_lanes::Avx2<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::gru_kernels::avx2

#include "tarvo/simd/gru_gates_kernels.inc"

// The AVX-512 GRU gate kernel: 16 lanes, fused multiply-add where the gate formulas allow it.
// GCC 12's AVX-512 intrinsic headers trigger false "uninitialized" warnings once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "tarvo/simd/gru_gates_levels.h"
#include "tarvo/simd/lane_ops.h"

#define ZEL_GRU_LEVEL avx512

namespace tarvo::gru_kernels::avx512 {
namespace {
using Ops = simd_lanes::Avx512<std::ptrdiff_t>;
}  // namespace
}  // namespace tarvo::gru_kernels::avx512

#include "tarvo/simd/gru_gates_kernels.inc"

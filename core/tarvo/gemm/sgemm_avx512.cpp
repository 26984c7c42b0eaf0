// The GEMM member compiled for this file's instruction set.
#if !defined(__AVX512F__) || !defined(__FMA__)
#error "this file must be compiled with its instruction set (see core/tarvo/CMakeLists.txt)"
#endif
#define ZEL_GEMM_LEVEL avx512
#define Eigen EigenAvx512
#include "tarvo/gemm/sgemm_kernels.inc"

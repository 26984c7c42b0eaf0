// The GEMM member compiled for this file's instruction set.
#if !defined(__SSE4_2__)
#error "this file must be compiled with its instruction set (see core/tarvo/CMakeLists.txt)"
#endif
#define ZEL_GEMM_LEVEL sse42
#define Eigen EigenSse42
#include "tarvo/gemm/sgemm_kernels.inc"

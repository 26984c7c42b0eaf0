// The GEMM member compiled for this file's instruction set.
#define ZEL_GEMM_LEVEL avx512
#define Eigen EigenAvx512
#include "tarvo/gemm/sgemm_kernels.inc"

// The GEMM member compiled for the baseline x86-64 instruction set (the scalar level).
#define ZEL_GEMM_LEVEL baseline
#define Eigen EigenBaseline
#include "tarvo/gemm/sgemm_kernels.inc"

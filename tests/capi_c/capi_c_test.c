/* Proves that zel.h is plain C: this file is compiled as C11 with pedantic warnings as errors
 * and calls the library through the header alone. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zel.h"

/* Failed checks add up here instead of stopping the run, so one run reports each of them before
   main turns the count into the exit status. */
static int failures = 0;

/* Evaluates the condition once, so a call with side effects can stand inside it. The do/while
   wrapper makes it a single statement that takes a semicolon, even in an unbraced if/else. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The record layouts other languages rely on. */
_Static_assert(sizeof(ZelErrorCode) == 4, "ZelErrorCode is a u32");
_Static_assert(sizeof(ZelAnalysisResult) == 7 * sizeof(float), "seven packed f32 scores");
_Static_assert(offsetof(ZelAnalysisResult, packet_loss) == 6 * sizeof(float), "field order");
_Static_assert(offsetof(ZelOtelConfig, enable) == 0, "enable first");
/* The one-byte flag is padded up to pointer alignment: with 8-byte pointers, session_id sits at 8
   and export_interval_ms at 16. */
_Static_assert(offsetof(ZelOtelConfig, session_id) == sizeof(void*), "natural alignment");
_Static_assert(offsetof(ZelOtelConfig, export_interval_ms) == 2 * sizeof(void*), "last field");
_Static_assert(sizeof(bool) == 1, "booleans cross as one byte");
_Static_assert(ZelErrorCode_ModelTypeUnsupported == 105, "status values");

int main(int argc, char** argv) {
  ZelModelHandle* model = NULL;
  /* Arbitrary nonzero start values, so the refused getters below can be shown to leave their
     out-pointers unwritten. */
  uint32_t rate = 12345;
  size_t block = 12345;
  static const uint8_t bytes[64] = {0};

  CHECK(strcmp(zel_get_sdk_version(), "0.25.1") == 0);
  CHECK(zel_get_compatible_model_version() == 7u);
  zel_set_sdk_wrapper_id(0u);

  CHECK(zel_model_create_from_file(NULL, "x.zelmodel") == ZelErrorCode_NullPointer);
  CHECK(zel_model_create_from_file(&model, NULL) == ZelErrorCode_NullPointer);
  CHECK(zel_model_create_from_buffer(NULL, bytes, sizeof bytes) == ZelErrorCode_NullPointer);
  /* A null buffer is refused even with length 0; it does not count as an empty one. */
  CHECK(zel_model_create_from_buffer(&model, NULL, 0) == ZelErrorCode_NullPointer);
  CHECK(model == NULL);
  CHECK(zel_model_create_from_file(&model, "/nonexistent/dir/model.zelmodel") == ZelErrorCode_FileSystem);
  CHECK(model == NULL);
  CHECK(zel_model_get_id(NULL) == NULL);
  CHECK(zel_model_get_optimal_sample_rate(NULL, &rate) == ZelErrorCode_NullPointer);
  CHECK(zel_model_get_optimal_block_size(NULL, 48000u, &block) == ZelErrorCode_NullPointer);
  CHECK(rate == 12345u && block == 12345u);
  /* Has no status to check: the test passes here by returning. */
  zel_model_destroy(NULL);

  /* A model file given on the command line (the writer's Passthrough model) loads. */
  if (argc > 1) {
    /* CHECK does not return, so after a failed load the calls below still run, with a null handle. */
    CHECK(zel_model_create_from_file(&model, argv[1]) == ZelErrorCode_Success);
    CHECK(model != NULL);
    CHECK(zel_model_get_id(model) != NULL);
    CHECK(zel_model_get_optimal_sample_rate(model, &rate) == ZelErrorCode_Success);
    /* Uses the rate the previous call wrote, so the order matters. */
    CHECK(zel_model_get_optimal_block_size(model, rate, &block) == ZelErrorCode_Success);
    zel_model_destroy(model);
  }

  if (failures == 0) printf("capi_c_test: all checks passed\n");
  /* Returning the raw count could hide failures, since POSIX keeps only the low 8 bits: 256 would
     read as 0. */
  return failures == 0 ? 0 : 1;
}

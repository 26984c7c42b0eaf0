/* A host that loads libzel.so, uses it and unloads it again, the way an audio plugin host loads
 * and unloads a plugin linked with it, round after round. The library's telemetry thread outlives
 * every handle, so unloading must never take its code away from under it: after each dlclose the
 * process forks (system) and keeps going, with metrics on and off, and must exit 0.
 *
 * usage: unload_test <libzel.so> <model.zelmodel> on|off   (metrics on or off for every round) */

#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zel.h"

typedef ZelErrorCode (*ModelCreateFn)(ZelModelHandle**, const char*);
typedef void (*ModelDestroyFn)(ZelModelHandle*);
typedef ZelErrorCode (*ProcessorCreateFn)(ZelProcessorHandle**, const ZelModelHandle*, const ZelOtelConfig*);
typedef ZelErrorCode (*ProcessorInitializeFn)(ZelProcessorHandle*, uint32_t, size_t, bool);
typedef ZelErrorCode (*ProcessorProcessFn)(ZelProcessorHandle*, float*, size_t);
typedef void (*ProcessorDestroyFn)(ZelProcessorHandle*);

enum { kRounds = 4, kBlock = 480 };

static void pause_briefly(void) {
  /* Lets the telemetry thread run (its task, its first wake-up) while the library is loaded
   * and after it was closed. */
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

/* Copies dlsym's object pointer into a function pointer of the same size (POSIX guarantees the
 * conversion; ISO C has no cast for it). */
static void load_symbol(void* lib, const char* name, void* fn, size_t fn_size) {
  void* address = dlsym(lib, name);
  if (address == NULL || fn_size != sizeof address) {
    fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
    exit(2);
  }
  memcpy(fn, &address, sizeof address);
}
#define LOAD(lib, name, fn) load_symbol(lib, name, &(fn), sizeof(fn))

/* One load-use-unload round; returns 0 on success. */
static int round_trip(const char* lib_path, const char* model_path, bool metrics) {
  void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  ModelCreateFn model_create;
  ModelDestroyFn model_destroy;
  ProcessorCreateFn processor_create;
  ProcessorInitializeFn processor_initialize;
  ProcessorProcessFn processor_process;
  ProcessorDestroyFn processor_destroy;
  LOAD(lib, "zel_model_create_from_file", model_create);
  LOAD(lib, "zel_model_destroy", model_destroy);
  LOAD(lib, "zel_processor_create", processor_create);
  LOAD(lib, "zel_processor_initialize", processor_initialize);
  LOAD(lib, "zel_processor_process", processor_process);
  LOAD(lib, "zel_processor_destroy", processor_destroy);

  ZelModelHandle* model = NULL;
  if (model_create(&model, model_path) != ZelErrorCode_Success) {
    fprintf(stderr, "cannot load %s\n", model_path);
    return 1;
  }
  ZelOtelConfig otel = {metrics, NULL, 0};
  ZelProcessorHandle* processor = NULL;
  if (processor_create(&processor, model, &otel) != ZelErrorCode_Success) {
    fprintf(stderr, "processor_create failed (metrics %d)\n", (int)metrics);
    return 1;
  }
  model_destroy(model);
  static float audio[kBlock];
  if (processor_initialize(processor, 48000u, kBlock, false) != ZelErrorCode_Success ||
      processor_process(processor, audio, kBlock) != ZelErrorCode_Success) {
    fprintf(stderr, "processing failed (metrics %d)\n", (int)metrics);
    return 1;
  }
  pause_briefly();
  processor_destroy(processor);
  if (dlclose(lib) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  pause_briefly();
  /* A fork runs the fork handlers the library registered and wakes its thread. */
  if (system("true") != 0) {
    fprintf(stderr, "system(\"true\") failed after dlclose (metrics %d)\n", (int)metrics);
    return 1;
  }
  pause_briefly();
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[3], "on") != 0 && strcmp(argv[3], "off") != 0)) {
    fprintf(stderr, "usage: %s <libzel.so> <model.zelmodel> on|off\n", argv[0]);
    return 2;
  }
  const bool metrics = strcmp(argv[3], "on") == 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round_trip(argv[1], argv[2], metrics) != 0) {
      fprintf(stderr, "round %d with metrics %s failed\n", round, argv[3]);
      return 1;
    }
  }
  printf("unload_test: %d rounds with metrics %s\n", kRounds, argv[3]);
  return 0;
}

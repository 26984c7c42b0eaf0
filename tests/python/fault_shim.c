/* A test-only library that interposes the zel_ functions of libzel.so for the Python module.
 *
 * Loaded with RTLD_GLOBAL before zel_sdk is imported, its zel_ symbols win over libzel.so's for
 * every caller that resolves them through the global scope (the module does); each one counts
 * the call, logs it, can be forced to return a status, to report success without writing its
 * out-pointer, or to hold the caller at a latch, and otherwise forwards to the real function.
 * Preloaded (LD_PRELOAD) it also interposes pthread_create, which it can make fail.
 * The real library is the one named by $ZEL_SHIM_LIBZEL; the module later loads the same file
 * and gets the same copy. Controlled from Python through the shim_ functions below (ctypes).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zel.h"

/* Keeps a symbol exported even when the library is built with hidden visibility, so that ctypes
   can find it by name. */
#define SHIM_API __attribute__((visibility("default")))

/* The single list from which the indexes and the names are generated. An interposed function has
   to appear here, because its ENTER_ macro uses the F_ constant made from this list and would not
   compile without it. */
#define SHIM_FUNCTIONS(X)                        \
  X(zel_get_sdk_version)                         \
  X(zel_get_compatible_model_version)            \
  X(zel_set_sdk_wrapper_id)                      \
  X(zel_model_create_from_file)                  \
  X(zel_model_create_from_buffer)                \
  X(zel_model_destroy)                           \
  X(zel_model_get_id)                            \
  X(zel_model_get_optimal_sample_rate)           \
  X(zel_model_get_optimal_block_size)            \
  X(zel_processor_create)                        \
  X(zel_processor_destroy)                       \
  X(zel_processor_initialize)                    \
  X(zel_processor_process)                       \
  X(zel_processor_terminate_session)             \
  X(zel_processor_context_create)                \
  X(zel_processor_context_destroy)               \
  X(zel_processor_context_reset)                 \
  X(zel_processor_context_set_parameter)         \
  X(zel_processor_context_get_parameter)         \
  X(zel_processor_context_get_audio_delay)       \
  X(zel_vad_create)                              \
  X(zel_vad_destroy)                             \
  X(zel_vad_initialize)                          \
  X(zel_vad_process)                             \
  X(zel_vad_terminate_session)                   \
  X(zel_vad_context_create)                      \
  X(zel_vad_context_destroy)                     \
  X(zel_vad_context_set_parameter)               \
  X(zel_vad_context_get_parameter)               \
  X(zel_vad_context_is_speech_detected)          \
  X(zel_vad_context_get_raw_vad_probability)     \
  X(zel_vad_context_get_prediction_delay)        \
  X(zel_vad_context_reset)                       \
  X(zel_energy_vad_context_create)               \
  X(zel_energy_vad_context_destroy)              \
  X(zel_energy_vad_context_set_parameter)        \
  X(zel_energy_vad_context_get_parameter)        \
  X(zel_energy_vad_context_is_speech_detected)   \
  X(zel_energy_vad_context_get_prediction_delay) \
  X(zel_energy_vad_context_reset)                \
  X(zel_analyzer_pair_create)                    \
  X(zel_collector_initialize)                    \
  X(zel_collector_buffer)                        \
  X(zel_collector_destroy)                       \
  X(zel_analyzer_analyze_buffered)               \
  X(zel_analyzer_reset)                          \
  X(zel_analyzer_terminate_session)              \
  X(zel_analyzer_destroy)

/* One index per listed function, starting at 0, with F_COUNT as the array size. The indexes
   address both kNames and g_state. */
enum {
#define SHIM_ENUM(name) F_##name,
  SHIM_FUNCTIONS(SHIM_ENUM)
#undef SHIM_ENUM
      F_COUNT
};

/* Generated from the same list in the same order as the enum, so kNames[F_x] is always the text
   "x". */
static const char* const kNames[F_COUNT] = {
#define SHIM_NAME(name) #name,
    SHIM_FUNCTIONS(SHIM_NAME)
#undef SHIM_NAME
};

/* What the shim records and injects for one function. All zero means no fault, which is why
   shim_reset can clear the whole array with memset. */
typedef struct {
  int forced; /* return `status` without calling the real function */
  ZelErrorCode status;
  /* Consulted by the creation functions only. Bit 0 is the first out-pointer; bit 1 matters just
     for zel_analyzer_pair_create, which has two. */
  int null_mask; /* creation: report success, leave these out-pointers null (bit 0, bit 1) */
  /* Includes calls answered by a forced status, since counting comes before that decision. */
  long count;
  /* Address the caller last passed as audio, kept for comparison and never dereferenced here. */
  const void* last_audio;
} FunctionState;

/* Guards the shim's shared state. It is not recursive, so code holding it must not call log_line,
   null_mask, REAL or anything else that locks it. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Serves two events, a caller reaching the latch and the latch being opened. Waiters for both can
   be asleep on it, hence the broadcasts and the loops that recheck their own flag. */
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static FunctionState g_state[F_COUNT];
/* An index into g_state, or -1 when nothing is armed; 0 would not do as "none" because it is a
   real function. */
static int g_latch = -1; /* function whose next call waits at the latch */
static int g_latch_entered = 0;
static int g_latch_open = 0;
static char* g_version = NULL;  /* replaces zel_get_sdk_version's text when set */
static char* g_model_id = NULL; /* replaces zel_model_get_id's text when g_model_id_set */
/* A separate flag is needed because a null g_model_id is itself an answer a test can ask for. */
static int g_model_id_set = 0;
static int g_analysis_set = 0; /* zel_analyzer_analyze_buffered answers g_analysis */
static ZelAnalysisResult g_analysis;
/* Heap text that grows with each line and stays null until the first one. */
static char* g_log = NULL;
static size_t g_log_len = 0;
static void* g_real = NULL;

/* Looks up a function in the real library, loading that on first use. It takes g_mutex itself, so
   the caller must not hold it. Both failures abort, since without the real function there is
   nothing to forward to. */
static void* real_symbol(const char* name) {
  pthread_mutex_lock(&g_mutex);
  if (g_real == NULL) {
    const char* path = getenv("ZEL_SHIM_LIBZEL");
    /* RTLD_LOCAL keeps the real zel_ names out of the global scope, where they could compete with
       the shim's. Looking them up through this handle reaches the real functions instead of the
       ones defined here. */
    g_real = dlopen(path != NULL ? path : "libzel.so", RTLD_NOW | RTLD_LOCAL);
    if (g_real == NULL) {
      fprintf(stderr, "fault shim: cannot load the real library: %s\n", dlerror());
      abort();
    }
  }
  pthread_mutex_unlock(&g_mutex);
  void* symbol = dlsym(g_real, name);
  if (symbol == NULL) {
    fprintf(stderr, "fault shim: no real %s\n", name);
    abort();
  }
  return symbol;
}

/* Takes the pointer type from the function's own declaration, so the compiler checks forwarded
   arguments against zel.h. The lookup is repeated on each use. */
#define REAL(name) ((__typeof__(&name))real_symbol(#name))

/* Appends "<name> <pointer>\n" to the log. */
static void log_locked(const char* name, const void* handle) {
  /* Must hold the whole line, because snprintf returns the full length even when it truncates and
     that length is copied below. The longest listed name has 43 characters, which with a 64-bit
     pointer stays far below 160. */
  char line[160];
  int n = snprintf(line, sizeof line, "%s %p\n", name, handle);
  if (n <= 0) return;
  /* realloc on a null pointer allocates, so the first line needs no special case. The extra byte
     is for the terminator. */
  char* grown = realloc(g_log, g_log_len + (size_t)n + 1);
  if (grown == NULL) abort();
  g_log = grown;
  /* Copies the terminator too, but the length below leaves it out, so the next line overwrites it
     and the log stays one string. A 24-character line copies 25 bytes and advances the length by
     24. */
  memcpy(g_log + g_log_len, line, (size_t)n + 1);
  g_log_len += (size_t)n;
}

/* For callers that do not hold g_mutex; enter already holds it and uses log_locked directly. */
static void log_line(const char* name, const void* handle) {
  pthread_mutex_lock(&g_mutex);
  log_locked(name, handle);
  pthread_mutex_unlock(&g_mutex);
}

/* Counts and logs the call; a forced status is returned through *status. */
static int enter(int f, const void* handle, ZelErrorCode* status) {
  pthread_mutex_lock(&g_mutex);
  g_state[f].count++;
  /* Logged on entry, before any latch or real call, so the order of lines is the order in which
     calls arrived. */
  log_locked(kNames[f], handle);
  int forced = g_state[f].forced;
  /* *status is written only when forced. The return value is what tells the caller to stop, so a
     forced status of 0 works as well: success is reported without the real call. */
  if (forced) *status = g_state[f].status;
  pthread_mutex_unlock(&g_mutex);
  return forced;
}

static int null_mask(int f) {
  pthread_mutex_lock(&g_mutex);
  int mask = g_state[f].null_mask;
  pthread_mutex_unlock(&g_mutex);
  return mask;
}

static void note_audio(int f, const void* audio) {
  pthread_mutex_lock(&g_mutex);
  g_state[f].last_audio = audio;
  pthread_mutex_unlock(&g_mutex);
}

/* Holds the caller while the latch is armed for `f` (at most 20 s, so a broken test cannot hang). */
static void latch_point(int f) {
  pthread_mutex_lock(&g_mutex);
  /* Arming is good for one call. Clearing g_latch at once lets later calls of the same function,
     also from other threads, pass while the first is still held. */
  if (g_latch == f) {
    g_latch = -1;
    g_latch_entered = 1;
    /* Wakes shim_wait_entered. */
    pthread_cond_broadcast(&g_cond);
    struct timespec deadline;
    /* A condition variable with default attributes measures its deadline against CLOCK_REALTIME. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    while (!g_latch_open) {
      /* The wait releases g_mutex, so other threads can go on using the shim while this caller is
         held. The loop covers spurious wakeups and the broadcast that announces entry. */
      if (pthread_cond_timedwait(&g_cond, &g_mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  pthread_mutex_unlock(&g_mutex);
}

/* ---- thread creation (effective when the shim is preloaded) ---- */

static int g_thread_skip = 0; /* creations let through before the failures */
/* While this is 0 the shim lets thread creations through and the skip count is not used up. */
static int g_thread_failures = 0;
static int g_thread_error = 0;

/* Skips are used up before failures. After shim_fail_threads(1, 2, EAGAIN) the first creation
   succeeds, the second and third return EAGAIN without making a thread, and the fourth succeeds
   again. */
SHIM_API int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  static __typeof__(&pthread_create) real = NULL;
  /* RTLD_NEXT finds the next definition after this library in the search order; a plain lookup
     could come back to this function and recurse. */
  if (real == NULL) real = (__typeof__(&pthread_create))dlsym(RTLD_NEXT, "pthread_create");
  pthread_mutex_lock(&g_mutex);
  int error = 0;
  if (g_thread_failures > 0) {
    if (g_thread_skip > 0) {
      g_thread_skip--;
    } else {
      g_thread_failures--;
      error = g_thread_error;
    }
  }
  pthread_mutex_unlock(&g_mutex);
  /* Called after unlocking, so that thread creation does not run under the shim's mutex. */
  return error != 0 ? error : real(thread, attr, body, arg);
}

/* After `skip` more thread creations, the next `count` fail with `error`. */
SHIM_API void shim_fail_threads(int skip, int count, int error) {
  pthread_mutex_lock(&g_mutex);
  g_thread_skip = skip;
  g_thread_failures = count;
  g_thread_error = error;
  pthread_mutex_unlock(&g_mutex);
}

/* ---- control, called from Python through ctypes ---- */

static int index_of(const char* name) {
  /* Runs without the lock, since kNames is constant; the control functions call it before locking.
     A misspelt name aborts, so a test cannot go on with a fault that was never set. */
  for (int i = 0; i < F_COUNT; ++i)
    if (strcmp(kNames[i], name) == 0) return i;
  fprintf(stderr, "fault shim: unknown function %s\n", name);
  abort();
}

/* Returns the shim to plain forwarding and clears counts and log, for use between tests. The
   loaded library in g_real is kept. g_thread_error and g_analysis keep old values, which are not
   used until their counter or flag is set again. */
SHIM_API void shim_reset(void) {
  pthread_mutex_lock(&g_mutex);
  memset(g_state, 0, sizeof g_state);
  g_thread_skip = 0;
  g_thread_failures = 0;
  g_latch = -1;
  g_latch_entered = 0;
  g_latch_open = 0;
  free(g_version);
  g_version = NULL;
  free(g_model_id);
  g_model_id = NULL;
  g_model_id_set = 0;
  g_analysis_set = 0;
  free(g_log);
  g_log = NULL;
  g_log_len = 0;
  pthread_mutex_unlock(&g_mutex);
}

/* zel_analyzer_analyze_buffered reports success with these seven scores (NULL: the real call). */
SHIM_API void shim_set_analysis(const float* scores) {
  pthread_mutex_lock(&g_mutex);
  /* The old scores may stay in place when this becomes 0, because the flag alone decides whether
     they are used. */
  g_analysis_set = scores != NULL;
  /* Copies raw bytes, so the caller must supply at least sizeof(ZelAnalysisResult) bytes, in the
     order of its fields. */
  if (scores != NULL) memcpy(&g_analysis, scores, sizeof g_analysis);
  pthread_mutex_unlock(&g_mutex);
}

/* Stays in force for each later call until shim_unforce or shim_reset. It has no effect on
   functions that return no status, such as the destroy functions, which ignore it and forward. */
SHIM_API void shim_force(const char* name, uint32_t status) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  g_state[f].forced = 1;
  g_state[f].status = status;
  pthread_mutex_unlock(&g_mutex);
}

/* Lifts both the forced status and the null mask; the count and the last audio address remain. */
SHIM_API void shim_unforce(const char* name) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  g_state[f].forced = 0;
  g_state[f].null_mask = 0;
  pthread_mutex_unlock(&g_mutex);
}

/* A forced status on the same function wins, because it is returned before the mask is looked at.
   A mask of 0 turns this off again. */
SHIM_API void shim_force_null(const char* name, int mask) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  g_state[f].null_mask = mask;
  pthread_mutex_unlock(&g_mutex);
}

/* Calls since the last reset, forced ones included. */
SHIM_API long shim_count(const char* name) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  long count = g_state[f].count;
  pthread_mutex_unlock(&g_mutex);
  return count;
}

SHIM_API long shim_total_count(void) {
  long total = 0;
  pthread_mutex_lock(&g_mutex);
  /* Summed under one lock, so the total belongs to a single moment even while other threads make
     calls. Thread creations are not part of it. */
  for (int i = 0; i < F_COUNT; ++i) total += g_state[i].count;
  pthread_mutex_unlock(&g_mutex);
  return total;
}

/* Null until a call passes audio on. A forced call returns before the address is noted and so
   leaves the earlier one in place. */
SHIM_API const void* shim_last_audio(const char* name) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  const void* audio = g_state[f].last_audio;
  pthread_mutex_unlock(&g_mutex);
  return audio;
}

/* Text for zel_get_sdk_version; NULL restores the real one. */
SHIM_API void shim_set_version(const char* text) {
  pthread_mutex_lock(&g_mutex);
  /* Frees the text that an earlier zel_get_sdk_version may have returned, so a caller must not
     still be using that pointer. */
  free(g_version);
  g_version = text != NULL ? strdup(text) : NULL;
  pthread_mutex_unlock(&g_mutex);
}

/* zel_model_get_id answers `text` (NULL: a null pointer) once set. */
SHIM_API void shim_set_model_id(const char* text) {
  pthread_mutex_lock(&g_mutex);
  free(g_model_id);
  /* Copied, because the string ctypes passes need not outlive this call. */
  g_model_id = text != NULL ? strdup(text) : NULL;
  g_model_id_set = 1;
  pthread_mutex_unlock(&g_mutex);
}

/* Works for the functions that contain a latch_point: the process, buffer, analyze and
   terminate_session calls. Arm before starting the call to be held, then use shim_wait_entered and
   shim_release_latch. A forced status on that function returns before the latch. */
SHIM_API void shim_arm_latch(const char* name) {
  int f = index_of(name);
  pthread_mutex_lock(&g_mutex);
  g_latch = f;
  g_latch_entered = 0;
  g_latch_open = 0;
  pthread_mutex_unlock(&g_mutex);
}

/* 1 once a call waits at the latch, 0 after `timeout_ms`. */
SHIM_API int shim_wait_entered(long timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
  /* Keeps tv_nsec below one second, as the wait requires. With 1500 ms and a clock at 0.7 s past
     the second, the sum is 1200000000 ns, which becomes one more second and 200000000 ns. */
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_mutex);
  /* Tests the flag before sleeping, so a call that reached the latch earlier is not missed. */
  while (!g_latch_entered) {
    if (pthread_cond_timedwait(&g_cond, &g_mutex, &deadline) == ETIMEDOUT) break;
  }
  int entered = g_latch_entered;
  pthread_mutex_unlock(&g_mutex);
  return entered;
}

/* The latch stays open until it is armed again or reset, so a release that comes before the call
   arrives still lets it through without waiting. */
SHIM_API void shim_release_latch(void) {
  pthread_mutex_lock(&g_mutex);
  g_latch_open = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mutex);
}

/* The delay travels inside the pointer argument, so there is no allocation to free. 1500 becomes 1
   s and 500000000 ns. */
static void* release_later(void* arg) {
  struct timespec delay = {(long)(intptr_t)arg / 1000, ((long)(intptr_t)arg % 1000) * 1000000L};
  nanosleep(&delay, NULL);
  shim_release_latch();
  return NULL;
}

/* Releases the latch from a thread of its own after `delay_ms`: for a caller that cannot run
 * Python meanwhile (it waits holding the GIL). */
SHIM_API void shim_release_latch_after(long delay_ms) {
  pthread_t thread;
  /* Detached, since nobody joins it. This goes by the name pthread_create, so when the shim's
     version is the one reached, it uses up a skip or a failure set by shim_fail_threads. */
  if (pthread_create(&thread, NULL, release_later, (void*)(intptr_t)delay_ms) == 0) pthread_detach(thread);
}

/* The log since the last reset: one "<function> <first pointer argument>" line per call, and a
 * "created <function> <handle>" line per handle made. Valid until the next shim call. */
SHIM_API const char* shim_log(void) { return g_log != NULL ? g_log : ""; }

/* ---- the interposed functions ---- */

#define ENTER_STATUS(name, handle) \
  ZelErrorCode forced_status = 0;  \
  if (enter(F_##name, (handle), &forced_status)) return forced_status

/* For functions without a status to return: the call is counted and logged, and a forced status is
   dropped. */
#define ENTER_VOID(name, handle)   \
  ZelErrorCode ignored_status = 0; \
  (void)enter(F_##name, (handle), &ignored_status)

/* The replacement text belongs to the shim and stays valid until shim_set_version or shim_reset
   frees it. */
const char* zel_get_sdk_version(void) {
  ENTER_VOID(zel_get_sdk_version, NULL);
  pthread_mutex_lock(&g_mutex);
  const char* text = g_version;
  pthread_mutex_unlock(&g_mutex);
  return text != NULL ? text : REAL(zel_get_sdk_version)();
}

uint32_t zel_get_compatible_model_version(void) {
  ENTER_VOID(zel_get_compatible_model_version, NULL);
  return REAL(zel_get_compatible_model_version)();
}

void zel_set_sdk_wrapper_id(uint32_t id) {
  /* The log has room for a pointer, so the number is widened and printed as one. */
  ENTER_VOID(zel_set_sdk_wrapper_id, (const void*)(uintptr_t)id);
  REAL(zel_set_sdk_wrapper_id)(id);
}

/* A creation with one out-pointer: forced status, forced null, or the real call (logged). */
#define CREATE_ONE(name, out, call)                      \
  do {                                                   \
    if (null_mask(F_##name) & 1) return 0;               \
    ZelErrorCode status = (call);                        \
    if (status == 0) log_line("created " #name, *(out)); \
    return status;                                       \
  } while (0)

/* The real call is passed to the macro as an expression and runs only after the mask check. With a
   null mask, success is returned and *out is not touched, so the caller sees whatever it put there
   beforehand. */
ZelErrorCode zel_model_create_from_file(ZelModelHandle** out, const char* path) {
  ENTER_STATUS(zel_model_create_from_file, NULL);
  CREATE_ONE(zel_model_create_from_file, out, REAL(zel_model_create_from_file)(out, path));
}

/* The call line logs a null handle because no model exists yet; the "created" line that follows a
   success carries the new one. */
ZelErrorCode zel_model_create_from_buffer(ZelModelHandle** out, const uint8_t* buffer, size_t length) {
  ENTER_STATUS(zel_model_create_from_buffer, NULL);
  CREATE_ONE(zel_model_create_from_buffer, out, REAL(zel_model_create_from_buffer)(out, buffer, length));
}

/* Logged before forwarding, so the handle's value is recorded while it is still valid. */
void zel_model_destroy(ZelModelHandle* model) {
  ENTER_VOID(zel_model_destroy, model);
  REAL(zel_model_destroy)(model);
}

const char* zel_model_get_id(const ZelModelHandle* model) {
  ENTER_VOID(zel_model_get_id, model);
  pthread_mutex_lock(&g_mutex);
  int set = g_model_id_set;
  const char* text = g_model_id;
  pthread_mutex_unlock(&g_mutex);
  /* Tests the flag and not the text, so a null text reaches the caller as a null pointer. */
  return set ? text : REAL(zel_model_get_id)(model);
}

/* With a forced status *out is left as it was; the same holds for the other getters that return a
   status. */
ZelErrorCode zel_model_get_optimal_sample_rate(const ZelModelHandle* model, uint32_t* out) {
  ENTER_STATUS(zel_model_get_optimal_sample_rate, model);
  return REAL(zel_model_get_optimal_sample_rate)(model, out);
}

ZelErrorCode zel_model_get_optimal_block_size(const ZelModelHandle* model, uint32_t sample_rate,
                                              size_t* out) {
  ENTER_STATUS(zel_model_get_optimal_block_size, model);
  return REAL(zel_model_get_optimal_block_size)(model, sample_rate, out);
}

/* The call line carries the model and the "created" line the new processor, so the log ties each
   handle to the one it was made from. */
ZelErrorCode zel_processor_create(ZelProcessorHandle** out, const ZelModelHandle* model,
                                  const ZelOtelConfig* otel) {
  ENTER_STATUS(zel_processor_create, model);
  CREATE_ONE(zel_processor_create, out, REAL(zel_processor_create)(out, model, otel));
}

void zel_processor_destroy(ZelProcessorHandle* processor) {
  ENTER_VOID(zel_processor_destroy, processor);
  REAL(zel_processor_destroy)(processor);
}

ZelErrorCode zel_processor_initialize(ZelProcessorHandle* processor, uint32_t sample_rate, size_t block_size,
                                      bool variable_block_size) {
  ENTER_STATUS(zel_processor_initialize, processor);
  return REAL(zel_processor_initialize)(processor, sample_rate, block_size, variable_block_size);
}

ZelErrorCode zel_processor_process(ZelProcessorHandle* processor, float* audio, size_t num_frames) {
  ENTER_STATUS(zel_processor_process, processor);
  /* Noted before the latch, so a test can read the address while the call is held. */
  note_audio(F_zel_processor_process, audio);
  latch_point(F_zel_processor_process);
  ZelErrorCode status = REAL(zel_processor_process)(processor, audio, num_frames);
  /* A second line once the real call is done. Together with the entry line it shows whether
     something else, such as a destroy, was logged while the call was still running. */
  log_line("returned zel_processor_process", processor);
  return status;
}

ZelErrorCode zel_processor_terminate_session(ZelProcessorHandle* processor) {
  ENTER_STATUS(zel_processor_terminate_session, processor);
  /* Held before the real call, so the session is not yet terminated while a test looks around. */
  latch_point(F_zel_processor_terminate_session);
  return REAL(zel_processor_terminate_session)(processor);
}

ZelErrorCode zel_processor_context_create(ZelProcessorContextHandle** out, ZelProcessorHandle* processor) {
  ENTER_STATUS(zel_processor_context_create, processor);
  CREATE_ONE(zel_processor_context_create, out, REAL(zel_processor_context_create)(out, processor));
}

/* Cannot be suppressed by shim_force, so a handle the test releases really is released. */
void zel_processor_context_destroy(ZelProcessorContextHandle* context) {
  ENTER_VOID(zel_processor_context_destroy, context);
  REAL(zel_processor_context_destroy)(context);
}

ZelErrorCode zel_processor_context_reset(ZelProcessorContextHandle* context) {
  ENTER_STATUS(zel_processor_context_reset, context);
  return REAL(zel_processor_context_reset)(context);
}

ZelErrorCode zel_processor_context_set_parameter(ZelProcessorContextHandle* context, uint32_t parameter,
                                                 float value) {
  ENTER_STATUS(zel_processor_context_set_parameter, context);
  return REAL(zel_processor_context_set_parameter)(context, parameter, value);
}

ZelErrorCode zel_processor_context_get_parameter(ZelProcessorContextHandle* context, uint32_t parameter,
                                                 float* out) {
  ENTER_STATUS(zel_processor_context_get_parameter, context);
  return REAL(zel_processor_context_get_parameter)(context, parameter, out);
}

ZelErrorCode zel_processor_context_get_audio_delay(ZelProcessorContextHandle* context, size_t* out) {
  ENTER_STATUS(zel_processor_context_get_audio_delay, context);
  return REAL(zel_processor_context_get_audio_delay)(context, out);
}

ZelErrorCode zel_vad_create(ZelVadHandle** out, const ZelModelHandle* model, const ZelOtelConfig* otel) {
  ENTER_STATUS(zel_vad_create, model);
  CREATE_ONE(zel_vad_create, out, REAL(zel_vad_create)(out, model, otel));
}

void zel_vad_destroy(ZelVadHandle* vad) {
  ENTER_VOID(zel_vad_destroy, vad);
  REAL(zel_vad_destroy)(vad);
}

ZelErrorCode zel_vad_initialize(ZelVadHandle* vad, uint32_t sample_rate, size_t block_size,
                                bool variable_block_size) {
  ENTER_STATUS(zel_vad_initialize, vad);
  return REAL(zel_vad_initialize)(vad, sample_rate, block_size, variable_block_size);
}

/* Follows the same steps as zel_processor_process: note the address, wait at the latch, forward,
   log the return. */
ZelErrorCode zel_vad_process(ZelVadHandle* vad, const float* audio, size_t num_frames) {
  ENTER_STATUS(zel_vad_process, vad);
  note_audio(F_zel_vad_process, audio);
  latch_point(F_zel_vad_process);
  ZelErrorCode status = REAL(zel_vad_process)(vad, audio, num_frames);
  log_line("returned zel_vad_process", vad);
  return status;
}

ZelErrorCode zel_vad_terminate_session(ZelVadHandle* vad) {
  ENTER_STATUS(zel_vad_terminate_session, vad);
  latch_point(F_zel_vad_terminate_session);
  return REAL(zel_vad_terminate_session)(vad);
}

/* Logs the parent detector on entry and the new context on success. */
ZelErrorCode zel_vad_context_create(ZelVadContextHandle** out, ZelVadHandle* vad) {
  ENTER_STATUS(zel_vad_context_create, vad);
  CREATE_ONE(zel_vad_context_create, out, REAL(zel_vad_context_create)(out, vad));
}

void zel_vad_context_destroy(ZelVadContextHandle* context) {
  ENTER_VOID(zel_vad_context_destroy, context);
  REAL(zel_vad_context_destroy)(context);
}

ZelErrorCode zel_vad_context_set_parameter(ZelVadContextHandle* context, uint32_t parameter, float value) {
  ENTER_STATUS(zel_vad_context_set_parameter, context);
  return REAL(zel_vad_context_set_parameter)(context, parameter, value);
}

ZelErrorCode zel_vad_context_get_parameter(ZelVadContextHandle* context, uint32_t parameter, float* out) {
  ENTER_STATUS(zel_vad_context_get_parameter, context);
  return REAL(zel_vad_context_get_parameter)(context, parameter, out);
}

ZelErrorCode zel_vad_context_is_speech_detected(ZelVadContextHandle* context, bool* out) {
  ENTER_STATUS(zel_vad_context_is_speech_detected, context);
  return REAL(zel_vad_context_is_speech_detected)(context, out);
}

ZelErrorCode zel_vad_context_get_raw_vad_probability(ZelVadContextHandle* context, float* out) {
  ENTER_STATUS(zel_vad_context_get_raw_vad_probability, context);
  return REAL(zel_vad_context_get_raw_vad_probability)(context, out);
}

ZelErrorCode zel_vad_context_get_prediction_delay(ZelVadContextHandle* context, size_t* out) {
  ENTER_STATUS(zel_vad_context_get_prediction_delay, context);
  return REAL(zel_vad_context_get_prediction_delay)(context, out);
}

ZelErrorCode zel_vad_context_reset(ZelVadContextHandle* context) {
  ENTER_STATUS(zel_vad_context_reset, context);
  return REAL(zel_vad_context_reset)(context);
}

/* This context is made from a processor handle, not from a zel_vad_create handle, so the entry
   line shows a processor. */
ZelErrorCode zel_energy_vad_context_create(ZelEnergyVadContextHandle** out, ZelProcessorHandle* processor) {
  ENTER_STATUS(zel_energy_vad_context_create, processor);
  CREATE_ONE(zel_energy_vad_context_create, out, REAL(zel_energy_vad_context_create)(out, processor));
}

void zel_energy_vad_context_destroy(ZelEnergyVadContextHandle* context) {
  ENTER_VOID(zel_energy_vad_context_destroy, context);
  REAL(zel_energy_vad_context_destroy)(context);
}

ZelErrorCode zel_energy_vad_context_set_parameter(ZelEnergyVadContextHandle* context, uint32_t parameter,
                                                  float value) {
  ENTER_STATUS(zel_energy_vad_context_set_parameter, context);
  return REAL(zel_energy_vad_context_set_parameter)(context, parameter, value);
}

ZelErrorCode zel_energy_vad_context_get_parameter(ZelEnergyVadContextHandle* context, uint32_t parameter,
                                                  float* out) {
  ENTER_STATUS(zel_energy_vad_context_get_parameter, context);
  return REAL(zel_energy_vad_context_get_parameter)(context, parameter, out);
}

/* No latch here or in the other context calls; they can be counted and forced but not held. */
ZelErrorCode zel_energy_vad_context_is_speech_detected(ZelEnergyVadContextHandle* context, bool* out) {
  ENTER_STATUS(zel_energy_vad_context_is_speech_detected, context);
  return REAL(zel_energy_vad_context_is_speech_detected)(context, out);
}

ZelErrorCode zel_energy_vad_context_get_prediction_delay(ZelEnergyVadContextHandle* context, size_t* out) {
  ENTER_STATUS(zel_energy_vad_context_get_prediction_delay, context);
  return REAL(zel_energy_vad_context_get_prediction_delay)(context, out);
}

ZelErrorCode zel_energy_vad_context_reset(ZelEnergyVadContextHandle* context) {
  ENTER_STATUS(zel_energy_vad_context_reset, context);
  return REAL(zel_energy_vad_context_reset)(context);
}

ZelErrorCode zel_analyzer_pair_create(ZelCollectorHandle** out_collector, ZelAnalyzerHandle** out_analyzer,
                                      const ZelModelHandle* model) {
  ENTER_STATUS(zel_analyzer_pair_create, model);
  int mask = null_mask(F_zel_analyzer_pair_create);
  /* Both sides null means that nothing has to be created, so the real library is not called and
     neither out-pointer is written. */
  if (mask == 3) return 0;
  ZelErrorCode status = REAL(zel_analyzer_pair_create)(out_collector, out_analyzer, model);
  if (status != 0) return status;
  /* Two lines with the same name, the collector first and then the analyzer. They are written
     before either side is released below, so both handles appear whatever the mask. */
  log_line("created zel_analyzer_pair_create", *out_collector);
  log_line("created zel_analyzer_pair_create", *out_analyzer);
  /* One side reported null: the real handle of that side is released here. */
  if (mask & 1) {
    /* Goes straight to the real function, past the shim's own zel_collector_destroy, so this
       release is neither counted nor logged as a call by the module. With mask 1 the caller gets a
       null collector and a live analyzer. */
    REAL(zel_collector_destroy)(*out_collector);
    *out_collector = NULL;
  }
  if (mask & 2) {
    /* Mask 2 is the mirror case: a live collector and a null analyzer. */
    REAL(zel_analyzer_destroy)(*out_analyzer);
    *out_analyzer = NULL;
  }
  return 0;
}

ZelErrorCode zel_collector_initialize(ZelCollectorHandle* collector, uint32_t sample_rate, size_t block_size,
                                      bool variable_block_size) {
  ENTER_STATUS(zel_collector_initialize, collector);
  return REAL(zel_collector_initialize)(collector, sample_rate, block_size, variable_block_size);
}

ZelErrorCode zel_collector_buffer(ZelCollectorHandle* collector, const float* audio, size_t num_frames) {
  ENTER_STATUS(zel_collector_buffer, collector);
  note_audio(F_zel_collector_buffer, audio);
  /* Can be held like the process calls, but no "returned" line is written afterwards. */
  latch_point(F_zel_collector_buffer);
  return REAL(zel_collector_buffer)(collector, audio, num_frames);
}

void zel_collector_destroy(ZelCollectorHandle* collector) {
  ENTER_VOID(zel_collector_destroy, collector);
  REAL(zel_collector_destroy)(collector);
}

ZelErrorCode zel_analyzer_analyze_buffered(ZelAnalyzerHandle* analyzer, ZelAnalysisResult* out) {
  ENTER_STATUS(zel_analyzer_analyze_buffered, analyzer);
  /* Comes before the scores are read, so scores set while the call is held still apply to it. */
  latch_point(F_zel_analyzer_analyze_buffered);
  pthread_mutex_lock(&g_mutex);
  int set = g_analysis_set;
  /* Copied under the lock, so a concurrent shim_set_analysis cannot leave a mixture of old and new
     scores. */
  ZelAnalysisResult scores = g_analysis;
  pthread_mutex_unlock(&g_mutex);
  if (set) {
    *out = scores;
    return 0;
  }
  /* Reached when no scores are set; the real analysis runs outside the lock. */
  return REAL(zel_analyzer_analyze_buffered)(analyzer, out);
}

ZelErrorCode zel_analyzer_reset(ZelAnalyzerHandle* analyzer) {
  ENTER_STATUS(zel_analyzer_reset, analyzer);
  return REAL(zel_analyzer_reset)(analyzer);
}

ZelErrorCode zel_analyzer_terminate_session(ZelAnalyzerHandle* analyzer) {
  ENTER_STATUS(zel_analyzer_terminate_session, analyzer);
  /* Lets a test keep this call pending while it checks what other threads can do. */
  latch_point(F_zel_analyzer_terminate_session);
  return REAL(zel_analyzer_terminate_session)(analyzer);
}

/* Releases the analyzer alone; the collector made with it has its own destroy function and its own
   line in the log. */
void zel_analyzer_destroy(ZelAnalyzerHandle* analyzer) {
  ENTER_VOID(zel_analyzer_destroy, analyzer);
  REAL(zel_analyzer_destroy)(analyzer);
}

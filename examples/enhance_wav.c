/* Enhances a mono WAV file (16-bit PCM or 32-bit float) with a model file
 * through the C interface alone, and prints the processor's delay and its
 * real-time factor (processing time / audio duration).
 *
 *   enhance_wav MODEL.zelmodel IN.wav OUT.wav [BLOCK_SIZE]
 *
 * The output has the input's rate and sample format; an OUT name ending in
 * .f32 gets the float samples themselves, raw little-endian (to compare runs
 * bit for bit). The processor's delay is compensated, so the output lines up
 * with the input sample for sample. */

#define _POSIX_C_SOURCE 199309L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zel.h"

/* Serves for both input and output: main swaps the enhanced samples into the struct it read, so
   rate, format and bits carry over to the written file. */
typedef struct {
  uint32_t rate;
  uint16_t format; /* 1 PCM, 3 IEEE float */
  uint16_t bits;
  size_t frames;
  /* Heap array of `frames` floats, freed by main; 16-bit input is scaled to [-1, 1). */
  float* samples;
} Wav;

static uint32_t le32(const unsigned char* p) {
  /* The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
     more shifted by 24 would overflow. */
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* Walks the RIFF chunks until the data chunk, which ends the search, so fmt must come before it.
   Returns 1 with wav->samples allocated for the caller, or 0 after printing the reason; every exit
   after a successful open closes the file. */
static int read_wav(const char* path, Wav* wav) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return fprintf(stderr, "cannot open %s\n", path), 0;
  unsigned char header[12];
  int ok = 0, have_fmt = 0;
  uint16_t channels = 0;
  if (fread(header, 1, 12, f) != 12 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) {
    fprintf(stderr, "%s: not a RIFF/WAVE file\n", path);
    goto done;
  }
  for (;;) {
    unsigned char chunk[8];
    if (fread(chunk, 1, 8, f) != 8) {
      fprintf(stderr, "%s: no data chunk\n", path);
      goto done;
    }
    uint32_t size = le32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[40];
      /* At least 16 bytes are needed to reach the bit depth at offset 14; the upper bound keeps
         the read inside `fmt`. */
      if (size < 16 || size > sizeof fmt || fread(fmt, 1, size, f) != size) goto bad_fmt;
      wav->format = le16(fmt);
      channels = le16(fmt + 2);
      wav->rate = le32(fmt + 4);
      wav->bits = le16(fmt + 14);
      /* An extensible header puts the real format code in the first two bytes of its sub-format
         field at offset 24, hence the need for 26 bytes. */
      if (wav->format == 0xFFFE && size >= 26) wav->format = le16(fmt + 24); /* extensible */
      have_fmt = 1;
      /* RIFF chunks are padded to an even length and the pad byte is not counted in `size`. */
      if (size % 2) fgetc(f);
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) goto bad_fmt;
      if (channels != 1 ||
          !((wav->format == 1 && wav->bits == 16) || (wav->format == 3 && wav->bits == 32))) {
        fprintf(stderr, "%s: only mono 16-bit PCM or 32-bit float is supported\n", path);
        goto done;
      }
      size_t bytes_per = wav->bits / 8;
      wav->frames = size / bytes_per;
      /* malloc(0) may return NULL, which would look like running out of memory for an empty
         recording. */
      unsigned char* raw = malloc(size ? size : 1);
      wav->samples = malloc((wav->frames ? wav->frames : 1) * sizeof(float));
      if (raw == NULL || wav->samples == NULL) {
        free(raw);
        fprintf(stderr, "out of memory\n");
        goto done;
      }
      /* Counts what was really read, so a file cut short gives fewer frames. A partial last sample
         is dropped: 7 bytes of 16-bit audio make 3 frames. */
      wav->frames = fread(raw, 1, size, f) / bytes_per;
      for (size_t i = 0; i < wav->frames; ++i) {
        if (wav->format == 1) {
          /* The int16_t cast restores the sign: 0x8000 becomes -32768 and then -1.0. */
          wav->samples[i] = (float)(int16_t)le16(raw + 2 * i) / 32768.0f;
        } else {
          uint32_t bits = le32(raw + 4 * i);
          memcpy(&wav->samples[i], &bits, 4);
        }
      }
      free(raw);
      ok = 1;
      goto done;
    } else {
      /* Skips an unknown chunk with its pad byte: a size of 27 moves 28 bytes. */
      if (fseek(f, (long)size + (long)(size % 2), SEEK_CUR) != 0) goto bad_fmt;
    }
  }
bad_fmt:
  fprintf(stderr, "%s: malformed fmt chunk\n", path);
done:
  fclose(f);
  return ok;
}

static void put32(FILE* f, uint32_t v) {
  unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 24)};
  fwrite(b, 1, 4, f);
}
static void put16(FILE* f, uint16_t v) {
  unsigned char b[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
  fwrite(b, 1, 2, f);
}

static int write_wav(const char* path, const Wav* wav) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return fprintf(stderr, "cannot create %s\n", path), 0;
  uint32_t bytes_per = wav->bits / 8u;
  uint32_t data = (uint32_t)(wav->frames * bytes_per);
  /* A float file carries the extension-size field of a non-PCM format (0: no extension). */
  uint32_t fmt_size = wav->format == 1 ? 16u : 18u;
  fwrite("RIFF", 1, 4, f);
  /* The RIFF size leaves out its own 8-byte header: 4 for WAVE, 8 + fmt_size for fmt and 8 + data
     for data. PCM audio of 32000 bytes gives 32036. */
  put32(f, 20 + fmt_size + data);
  fwrite("WAVEfmt ", 1, 8, f);
  put32(f, fmt_size);
  put16(f, wav->format);
  put16(f, 1);
  put32(f, wav->rate);
  put32(f, wav->rate * bytes_per);
  put16(f, (uint16_t)bytes_per);
  put16(f, wav->bits);
  if (fmt_size == 18u) put16(f, 0);
  fwrite("data", 1, 4, f);
  put32(f, data);
  for (size_t i = 0; i < wav->frames; ++i) {
    float v = wav->samples[i];
    if (wav->format == 1) {
      float scaled = v * 32768.0f;
      if (!(scaled >= -32768.0f)) scaled = -32768.0f; /* NaN too */
      /* A sample of 1.0 scales to 32768, one more than int16_t holds. The cast below then drops
         the fraction, and unchanged 16-bit input comes back exactly. */
      if (scaled > 32767.0f) scaled = 32767.0f;
      put16(f, (uint16_t)(int16_t)scaled);
    } else {
      uint32_t bits;
      memcpy(&bits, &v, 4);
      put32(f, bits);
    }
  }
  /* fclose flushes what is still buffered, so a failure at that point also counts as a failed
     write. */
  return fclose(f) == 0;
}

static int write_f32(const char* path, const Wav* wav) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return fprintf(stderr, "cannot create %s\n", path), 0;
  for (size_t i = 0; i < wav->frames; ++i) {
    uint32_t bits;
    memcpy(&bits, &wav->samples[i], 4);
    put32(f, bits);
  }
  return fclose(f) == 0;
}

static int ends_with(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  /* The length test keeps the pointer from moving before the start of a short name; the comparison
     is case-sensitive. */
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

static double now_seconds(void) {
  struct timespec ts;
  /* The monotonic clock is not set back or forward with the time of day, so differences stay
     meaningful. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Evaluates the call once and, on a nonzero status, prints its source text and jumps to a `fail`
   label that the calling function must have. */
#define CHECK(call)                                                  \
  do {                                                               \
    ZelErrorCode status_ = (call);                                   \
    if (status_ != 0) {                                              \
      fprintf(stderr, "%s failed with status %u\n", #call, status_); \
      goto fail;                                                     \
    }                                                                \
  } while (0)

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: %s MODEL.zelmodel IN.wav OUT.wav [BLOCK_SIZE]\n", argv[0]);
    return 2;
  }
  Wav wav = {0};
  /* The pointers start as NULL so that `fail` can release everything from whichever step jumps
     there. */
  ZelModelHandle* model = NULL;
  ZelProcessorHandle* processor = NULL;
  ZelProcessorContextHandle* context = NULL;
  float* buffer = NULL;
  float* out = NULL;
  int result = 1;
  if (!read_wav(argv[2], &wav)) return 1;

  CHECK(zel_model_create_from_file(&model, argv[1]));
  size_t block = 0;
  if (argc == 5) {
    /* Text that is not a number gives 0, which zel_processor_initialize refuses before the
       division by `block` below. */
    block = (size_t)strtoull(argv[4], NULL, 10);
  } else {
    CHECK(zel_model_get_optimal_block_size(model, wav.rate, &block));
  }
  CHECK(zel_processor_create(&processor, model, NULL));
  /* With a fixed block size each process call must carry exactly `block` samples, so the loop pads
     the last block. */
  CHECK(zel_processor_initialize(processor, wav.rate, block, false));
  CHECK(zel_processor_context_create(&context, processor));
  size_t delay = 0;
  /* Read after initialising, because before that the delay is counted at the model's native rate. */
  CHECK(zel_processor_context_get_audio_delay(context, &delay));

  /* Feed the recording and `delay` samples of silence, then drop the first `delay` outputs. */
  size_t total = wav.frames + delay;
  /* Rounds up: 16000 frames with a delay of 736 and blocks of 160 need 16736 samples, so 105
     blocks. */
  size_t blocks = (total + block - 1) / block;
  buffer = calloc(block ? block : 1, sizeof(float));
  out = calloc(wav.frames ? wav.frames : 1, sizeof(float));
  if (buffer == NULL || out == NULL) {
    fprintf(stderr, "out of memory\n");
    goto fail;
  }
  double elapsed = 0.0;
  for (size_t b = 0; b < blocks; ++b) {
    size_t start = b * block;
    for (size_t i = 0; i < block; ++i) {
      size_t k = start + i;
      buffer[i] = k < wav.frames ? wav.samples[k] : 0.0f;
    }
    double t0 = now_seconds();
    CHECK(zel_processor_process(processor, buffer, block));
    elapsed += now_seconds() - t0;
    for (size_t i = 0; i < block; ++i) {
      size_t k = start + i;
      /* Testing k >= delay first keeps the unsigned subtraction from wrapping. With a delay of
         736, sample 736 of the stream becomes out[0], and outputs past the recording's length are
         dropped. */
      if (k >= delay && k - delay < wav.frames) out[k - delay] = buffer[i];
    }
  }
  /* Counts the padding and the extra silence too, since the time spent on them is in `elapsed`. */
  double audio_seconds = (double)(blocks * block) / (double)wav.rate;
  printf("model: %s\n", zel_model_get_id(model));
  printf("rate: %u Hz, block: %zu samples, frames: %zu\n", wav.rate, block, wav.frames);
  printf("delay: %zu samples (%.2f ms)\n", delay, 1000.0 * (double)delay / (double)wav.rate);
  printf("real-time factor: %.5f\n", audio_seconds > 0.0 ? elapsed / audio_seconds : 0.0);

  free(wav.samples);
  wav.samples = out;
  /* `wav` now owns the enhanced samples; clearing `out` keeps the cleanup from freeing them twice. */
  out = NULL;
  if (!(ends_with(argv[3], ".f32") ? write_f32(argv[3], &wav) : write_wav(argv[3], &wav))) goto fail;
  printf("wrote %s\n", argv[3]);
  result = 0;
/* Success falls through to here as well, with `result` already 0. The destroy functions and free
   accept NULL, so steps that were not reached need no test. */
fail:
  zel_processor_context_destroy(context);
  zel_processor_destroy(processor);
  zel_model_destroy(model);
  free(buffer);
  free(out);
  free(wav.samples);
  return result;
}

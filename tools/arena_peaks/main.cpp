// arena_peaks: prints the real arena peaks of a model's network as JSON.
//
//   arena_peaks MODEL.zelmodel [--hops N] [--seed S] [--generous BYTES]
//   {"state_bytes": 384, "stack_bytes": 20736, "heap_bytes": 9472}
//
// The model's runner runs with `generous` bytes in each arena (default 64 MiB) over a few hops
// with a reset (streaming runners) or analyses of one, half and all of the model's frames
// (analysis, enrollment); the peaks are then confirmed by running the same exercise with
// exactly those sizes. The writer stores them as the model's memory requirements
// (tools/zelwriter/arena_peaks.py). Exit status 1 when the model has no runner or the
// arguments are wrong; a process stop means the network itself refused the exercise.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arena_peaks/peaks.h"
#include "common/aligned.h"

namespace {

bool parse_count(const char* text, std::size_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  out = static_cast<std::size_t>(v);
  return true;
}

int usage() {
  std::fputs("usage: arena_peaks MODEL [--hops N] [--seed S] [--generous BYTES]\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  arena_peaks::Exercise exercise;
  std::size_t generous = std::size_t{64} << 20;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    std::size_t value = 0;
    if (!parse_count(argv[i + 1], value)) return usage();
    if (std::strcmp(argv[i], "--hops") == 0) {
      exercise.hops = value;
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      exercise.seed = value;
    } else if (std::strcmp(argv[i], "--generous") == 0) {
      generous = value;
    } else {
      return usage();
    }
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "arena_peaks: cannot open %s\n", argv[1]);
    return 1;
  }
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  common::AlignedBlock bytes = common::AlignedBlock::zeroed(data.size());
  if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size());
  auto model = zelmodel::Model::from_slice({bytes.data(), data.size()});
  if (!model) {
    std::fprintf(stderr, "arena_peaks: %s is not a valid model\n", argv[1]);
    return 1;
  }
  const auto peaks = arena_peaks::measure(*model, exercise, generous);
  if (!peaks) {
    // Why the model gets no runner, when that is the cause.
    const auto built = model_runner::RuntimeModel::from_model(*model, {generous, generous, generous});
    if (!built) {
      std::fprintf(stderr, "arena_peaks: no runner for %s: %s\n", argv[1], built.error().reason().c_str());
    } else {
      std::fprintf(stderr, "arena_peaks: no runner for %s\n", argv[1]);
    }
    return 1;
  }
  std::printf("{\"state_bytes\": %zu, \"stack_bytes\": %zu, \"heap_bytes\": %zu}\n", peaks->state_bytes,
              peaks->stack_bytes, peaks->heap_bytes);
  return 0;
}

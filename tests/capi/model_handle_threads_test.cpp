// Model handles are created, read and destroyed on several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "model_runner/test_container.h"
#include "zel.h"

namespace {

// Four threads run 25 rounds each, and in every round a thread loads a model of its own from the
// one common buffer, queries the shared handle, then reads and destroys its own. All the loads
// read the same bytes, so the buffer and the shared handle must outlive the join. Mismatches are
// counted in an atomic and checked once on the main thread.
TEST(ModelThreads, ConcurrentLoadsOfOneBufferAndSharedGetters) {
  test_container::Spec spec;
  spec.id = "threaded";
  spec.metadata = test_container::enhancement({16000, 512, 512, 256});
  const auto bytes = test_container::build(spec);
  std::vector<std::uint8_t> storage(bytes.size() + 64);
  auto* data = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
  std::memcpy(data, bytes.data(), bytes.size());

  ZelModelHandle* shared = nullptr;
  ASSERT_EQ(zel_model_create_from_buffer(&shared, data, bytes.size()), ZelErrorCode_Success);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ZelModelHandle* own = nullptr;
        if (zel_model_create_from_buffer(&own, data, bytes.size()) != ZelErrorCode_Success) ++failures;
        std::size_t block = 0;
        std::uint32_t rate = 0;
        // The model's 256 samples at 16000 Hz last as long as 768 samples at 48000 Hz: 256 * 48000
        // / 16000 = 768.
        if (zel_model_get_optimal_block_size(shared, 48000, &block) != ZelErrorCode_Success || block != 768)
          ++failures;
        if (zel_model_get_optimal_sample_rate(shared, &rate) != ZelErrorCode_Success || rate != 16000)
          ++failures;
        if (std::string(zel_model_get_id(shared)) != "threaded") ++failures;
        if (own == nullptr || std::string(zel_model_get_id(own)) != "threaded") ++failures;
        zel_model_destroy(own);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  zel_model_destroy(shared);
}

}  // namespace

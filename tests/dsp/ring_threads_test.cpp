// The snapshot ring: overwrite semantics, publication and the hand-off between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <thread>
#include <vector>

#include "dsp/ring.h"

namespace {

// Checks the whole storage, not just the counted part: entries past the count must equal T{}. The
// ASSERT lines leave only this helper, which keeps a null snapshot from being dereferenced, but
// the calling test carries on.
template <typename T>
void expect_snapshot(const dsp::Snapshot<T>* snapshot, const std::vector<T>& want) {
  ASSERT_NE(snapshot, nullptr);
  ASSERT_EQ(snapshot->count, want.size());
  for (std::size_t i = 0; i < snapshot->data.size(); ++i) {
    EXPECT_EQ(snapshot->data[i], i < want.size() ? want[i] : T{}) << i;
  }
}

// A read before any publish() gives a real snapshot, not null: count 0, with zeros over the full
// capacity.
TEST(Ring, FirstReadIsAnEmptySnapshot) {
  auto [ring, reader] = dsp::Ring<float>::create(5);
  expect_snapshot<float>(reader.read_latest(), {});
  EXPECT_EQ(reader.read_latest()->data.size(), 5u);
}

TEST(Ring, KeepsTheNewestFramesAndClearPublishesNothing) {
  using cf = std::complex<float>;
  // Room for three frames of two values; the fourth push drops frame 1.
  auto [ring, reader] = dsp::Ring<cf>::create(6);
  for (float frame = 1; frame <= 4; ++frame) {
    const cf values[2] = {{frame, 0.5f}, {frame, 1.5f}};
    ring.push(values);
    ring.publish();
  }
  expect_snapshot<cf>(reader.read_latest(),
                      {{2, 0.5f}, {2, 1.5f}, {3, 0.5f}, {3, 1.5f}, {4, 0.5f}, {4, 1.5f}});
  // No publish() follows, yet the next read already gives count 0 and zeros.
  ring.clear();
  expect_snapshot<cf>(reader.read_latest(), {});
  EXPECT_EQ(ring.occupied(), 0u);
}

TEST(Ring, OverwriteTable) {
  struct Case {
    std::size_t capacity;
    std::vector<std::vector<float>> pushes;
    std::vector<float> want;
  };
  // The rows cover a push that fits, one that wraps, pushes longer than the capacity, where only
  // the tail stays (1 to 7 into 4 leaves 4 to 7), an empty push that changes nothing, and a
  // capacity of one.
  const Case cases[] = {
      {4, {{1, 2, 3}}, {1, 2, 3}},
      {4, {{1, 2, 3}, {4, 5}}, {2, 3, 4, 5}},
      {4, {{1, 2, 3, 4, 5, 6, 7}}, {4, 5, 6, 7}},
      {4, {{1}, {2, 3, 4, 5, 6, 7, 8, 9}}, {6, 7, 8, 9}},
      {3, {{1, 2}, {}, {3}, {4}, {5}}, {3, 4, 5}},
      {1, {{1, 2}, {3}}, {3}},
  };
  for (const Case& c : cases) {
    auto [ring, reader] = dsp::Ring<float>::create(c.capacity);
    for (const auto& values : c.pushes) ring.push(values);
    ring.publish();
    expect_snapshot(reader.read_latest(), c.want);
  }
}

TEST(Ring, ShorterSnapshotAfterClearIsZeroPadded) {
  auto [ring, reader] = dsp::Ring<float>::create(4);
  const float four[] = {1, 2, 3, 4};
  ring.push(four);
  ring.publish();
  // Without the clear the snapshot would be 2, 3, 4, 9. With it the count is 1 and the old values
  // must not show through behind the 9.
  ring.clear();
  const float one[] = {9};
  ring.push(one);
  ring.publish();
  expect_snapshot<float>(reader.read_latest(), {9});
  // No new publication: the same snapshot again.
  expect_snapshot<float>(reader.read_latest(), {9});
}

// The reader on another thread only ever sees whole snapshots: consecutive values,
// zeros after the count.
TEST(Ring, ReaderSeesConsistentSnapshotsWhileTheWriterRuns) {
  // 7 does not divide 64, so frames wrap in the middle of the storage.
  constexpr std::size_t kCapacity = 64;
  auto [ring, reader] = dsp::Ring<float>::create(kCapacity);
  std::atomic<bool> done{false};
  // An init-capture, because not every compiler lets a lambda capture a structured binding by its
  // plain name.
  std::thread writer([&ring = ring, &done] {
    float next = 1.0f;
    for (int frame = 0; frame < 3000; ++frame) {
      float values[7];
      for (float& v : values) v = next++;
      ring.push(values);
      ring.publish();
    }
    done.store(true);
  });
  std::size_t reads = 0;
  // Failures are gathered in a flag: an ASSERT inside the loop would return while the thread is
  // still joinable, and its destructor would then end the process.
  bool consistent = true;
  // The second condition forces at least one real read even if the writer finishes before this
  // loop starts.
  while (!done.load() || reads == 0) {
    const dsp::Snapshot<float>* s = reader.read_latest();
    if (s == nullptr) continue;
    ++reads;
    for (std::size_t i = 1; i < s->count; ++i) consistent &= s->data[i] == s->data[i - 1] + 1.0f;
    for (std::size_t i = s->count; i < kCapacity; ++i) consistent &= s->data[i] == 0.0f;
  }
  writer.join();
  EXPECT_TRUE(consistent);
  const dsp::Snapshot<float>* last = reader.read_latest();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->count, kCapacity);
  // 3000 frames of 7 values end at 21000. Floats hold integers of that size exactly, so the
  // comparisons with + 1.0f above are exact too.
  EXPECT_EQ(last->data[kCapacity - 1], 21000.0f);
}

}  // namespace

// Publishing in place: the writer fills its own slot directly. The reader's slot must never be
// the one handed to the fill, and a Ring that publishes this way (each slot keeping zeros after
// its own count) must still give exactly the held values followed by zeros, whichever older
// snapshot the slot carried before.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "common/triple_buffer.h"
#include "dsp/ring.h"

namespace {

TEST(TripleBufferInPlace, FillNeverTouchesTheReadersSlot) {
  auto [writer, reader] = common::make_triple_buffer(std::vector<int>(4, 0));
  writer.publish_in_place([](std::vector<int>& slot) { slot.assign(4, 1); });
  const std::vector<int>* held = reader.read_latest();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, std::vector<int>(4, 1));
  for (int v = 2; v < 20; ++v) {
    writer.publish_in_place([v, held](std::vector<int>& slot) {
      EXPECT_NE(&slot, held);
      slot.assign(4, v);
    });
    EXPECT_EQ(*held, std::vector<int>(4, 1));  // unchanged while the reader holds it
  }
  EXPECT_EQ(*reader.read_latest(), std::vector<int>(4, 19));
  // The plain copying publish still works beside it.
  writer.publish(std::vector<int>(4, 42));
  EXPECT_EQ(*reader.read_latest(), std::vector<int>(4, 42));
}

TEST(TripleBufferInPlace, RingSnapshotsMatchAModelWhateverTheSlotHeld) {
  std::mt19937 rng(7);
  for (const std::size_t capacity : {1u, 3u, 8u}) {
    auto [ring, reader] = dsp::Ring<float>::create(capacity);
    std::deque<float> model;
    std::vector<float> published;
    float next = 1.0f;
    for (int step = 0; step < 3000; ++step) {
      const unsigned action = rng() % 8;
      if (action == 0) {
        ring.clear();
        model.clear();
        published.clear();
      } else if (action < 5) {
        std::vector<float> values(rng() % (capacity + 2));
        for (float& v : values) v = next++;
        ring.push(values);
        for (float v : values) model.push_back(v);
        while (model.size() > capacity) model.pop_front();
        if (action < 4) {
          ring.publish();
          published.assign(model.begin(), model.end());
        }
      }
      if (rng() % 3 == 0) {
        const dsp::Snapshot<float>* s = reader.read_latest();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->count, published.size());
        ASSERT_EQ(s->data.size(), capacity);
        for (std::size_t i = 0; i < capacity; ++i)
          ASSERT_EQ(s->data[i], i < published.size() ? published[i] : 0.0f) << step << " " << i;
      }
    }
  }
}

}  // namespace

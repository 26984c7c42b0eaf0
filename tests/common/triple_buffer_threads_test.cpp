// The lock-free newest-snapshot buffer: its read semantics against a
// reference model, and one writer and one reader racing.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>

#include "common/triple_buffer.h"

namespace {

TEST(TripleBuffer, NothingToReadBeforeThePublication) {
  auto [writer, reader] = common::make_triple_buffer(0);
  EXPECT_EQ(reader.read_new(), nullptr);
  EXPECT_EQ(reader.read_latest(), nullptr);
  EXPECT_EQ(reader.read_new(), nullptr);
}

TEST(TripleBuffer, ReadNewReturnsEachSnapshotOnceAndOnlyTheNewest) {
  auto [writer, reader] = common::make_triple_buffer(0);
  writer.publish(1);
  ASSERT_NE(reader.read_new(), nullptr);
  EXPECT_EQ(reader.read_new(), nullptr);
  writer.publish(2);
  writer.publish(3);
  writer.publish(4);
  const int* v = reader.read_new();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 4);
  EXPECT_EQ(reader.read_new(), nullptr);
}

TEST(TripleBuffer, ReadLatestKeepsOfferingTheNewestSnapshot) {
  auto [writer, reader] = common::make_triple_buffer(0);
  writer.publish(7);
  const int* a = reader.read_latest();
  const int* b = reader.read_latest();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, 7);
  EXPECT_EQ(*b, 7);
  writer.publish(8);
  EXPECT_EQ(*reader.read_latest(), 8);
}

// What each read must return, from the published values alone.
struct ReferenceModel {
  std::optional<int> last;
  bool fresh = false;
  std::optional<int> reader_value;
  bool taken = false;

  void publish(int v) {
    last = v;
    fresh = true;
  }
  std::optional<int> read_new() {
    if (taken) {
      taken = false;
      return reader_value;
    }
    if (!fresh) return std::nullopt;
    fresh = false;
    reader_value = last;
    return reader_value;
  }
  std::optional<int> read_latest() {
    bool swapped = false;
    if (fresh) {
      fresh = false;
      reader_value = last;
      swapped = true;
    }
    if (!swapped && !taken) return std::nullopt;
    taken = true;
    return reader_value;
  }
};

TEST(TripleBuffer, RandomOperationsMatchTheReferenceModel) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto [writer, reader] = common::make_triple_buffer(-1);
    ReferenceModel model;
    for (int step = 0; step < 500; ++step) {
      const auto op = rng() % 3;
      if (op == 0) {
        writer.publish(step);
        model.publish(step);
      } else {
        const int* got = op == 1 ? reader.read_new() : reader.read_latest();
        const std::optional<int> want = op == 1 ? model.read_new() : model.read_latest();
        ASSERT_EQ(got != nullptr, want.has_value()) << "step " << step;
        if (got != nullptr) {
          ASSERT_EQ(*got, *want) << "step " << step;
        }
      }
    }
  }
}

TEST(TripleBuffer, PublishSingleOrMergedChoosesByWhetherTheReaderTookTheLastOne) {
  auto [writer, reader] = common::make_triple_buffer(0);
  // Nothing waiting: the single record goes out.
  EXPECT_EQ(writer.publish_single_or_merged(1, 100), 1);
  // The previous one still waits: the merged record replaces it.
  EXPECT_EQ(writer.publish_single_or_merged(2, 200), 200);
  EXPECT_EQ(*reader.read_new(), 200);
  EXPECT_EQ(writer.publish_single_or_merged(3, 300), 3);
  EXPECT_EQ(*reader.read_new(), 3);
}

// A record whose fields all derive from one sequence number, so that a torn
// copy (fields from two publications) shows.
struct Record {
  std::array<std::uint64_t, 16> words{};
  static Record of(std::uint64_t seq) {
    Record r;
    for (std::size_t i = 0; i < r.words.size(); ++i) r.words[i] = seq * (i + 1) + i;
    return r;
  }
  bool consistent() const { return *this == of(words[0]); }
  std::uint64_t seq() const { return words[0]; }
  bool operator==(const Record&) const = default;
};

TEST(TripleBuffer, ConcurrentWriterAndReaderSeeWholeSnapshotsInOrder) {
  constexpr std::uint64_t kMinCount = 100'000;
  constexpr std::uint64_t kMinReads = 1000;
  auto [writer, reader] = common::make_triple_buffer(Record::of(0));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads_seen{0};
  std::atomic<std::uint64_t> published{0};
  // The writer goes on until the reader has really overlapped with it.
  std::thread producer([&writer = writer, &done, &reads_seen, &published] {
    std::uint64_t seq = 0;
    while (seq < kMinCount || reads_seen.load(std::memory_order_relaxed) < kMinReads) {
      writer.publish(Record::of(++seq));
    }
    published.store(seq, std::memory_order_relaxed);
    done.store(true, std::memory_order_release);
  });
  std::uint64_t last = 0;
  std::uint64_t reads = 0;
  bool ok = true;
  // read_new right after read_latest may offer the same snapshot again, so
  // the order is checked as non-decreasing.
  auto check = [&](const Record* r) {
    if (r == nullptr) return;
    reads_seen.store(++reads, std::memory_order_relaxed);
    if (!r->consistent() || r->seq() < last) ok = false;
    last = r->seq();
  };
  bool latest = false;
  while (!done.load(std::memory_order_acquire)) {
    check(latest ? reader.read_latest() : reader.read_new());
    latest = !latest;
  }
  producer.join();
  // Without a fresh snapshot the reader already holds the newest one; either
  // way the last publication is what it ends with.
  check(reader.read_latest());
  EXPECT_TRUE(ok);
  EXPECT_EQ(last, published.load(std::memory_order_relaxed));
  EXPECT_GE(reads, kMinReads);
}

}  // namespace

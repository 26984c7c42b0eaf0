// Per-call statistics: the merge rules, the publisher's hand-off to a reader
// that reads at any pace, the completion of a call's record, and the
// invariants that stop the process.

#include "telemetry/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "telemetry/updater.h"

namespace telemetry {
namespace {

// Follows the statistics of a call from the updater, which completes the record with its duration,
// through the publisher to the reader. Records that have not been read are merged into one pending
// record; a read takes it, and the next call starts afresh. The fields merge in three ways:
// counters and powers add up, the longest duration is kept, and the rest come from the newer call.
// The records built here scale nearly every field with k by different factors, so a swapped field
// or a wrong merge rule changes the result.
StatisticsSnapshot record(std::uint64_t k) {
  StatisticsSnapshot d;
  d.process_calls = 1;
  d.speech_duration_ms = 10 * k;
  d.input_clipping_samples = k;
  d.output_clipping_samples = 2 * k;
  d.signal_power = 1.5 * static_cast<double>(k);
  d.noise_power = 0.25 * static_cast<double>(k);
  d.process_duration_sum_ns = 1000 * k;
  d.process_duration_max_ns = 1000 * k;
  d.realtime_violations = k % 2;
  d.processed_ms = 20 * k;
  d.vad_created = k % 2 == 1;
  d.sample_rate = 16000 * k;
  d.frame_size = 160 * k;
  d.output_delay = 7 * k;
  d.enhancement_level = 0.125f * static_cast<float>(k);
  d.bypass = k % 2 == 0;
  return d;
}

TEST(Merge, SumsMaximumAndLatestByField) {
  // The second pair separates the maximum from the latest value: the longest duration stays 3000
  // from the older call, while the sample rate becomes 32000 from the newer.
  const struct {
    std::uint64_t older;
    std::uint64_t newer;
  } cases[] = {{1, 2}, {3, 2}};  // the newer call shorter and longer than the older
  for (const auto& c : cases) {
    const StatisticsSnapshot a = record(c.older);
    const StatisticsSnapshot b = record(c.newer);
    const StatisticsSnapshot m = merge(a, b);
    EXPECT_EQ(m.process_calls, 2u);
    EXPECT_EQ(m.input_clipping_samples, a.input_clipping_samples + b.input_clipping_samples);
    EXPECT_EQ(m.output_clipping_samples, a.output_clipping_samples + b.output_clipping_samples);
    // Exact comparison of doubles works because merge is expected to do the same single addition,
    // and these small multiples of 1.5 and 0.25 are exact in binary.
    EXPECT_EQ(m.signal_power, a.signal_power + b.signal_power);
    EXPECT_EQ(m.noise_power, a.noise_power + b.noise_power);
    EXPECT_EQ(m.process_duration_sum_ns, a.process_duration_sum_ns + b.process_duration_sum_ns);
    EXPECT_EQ(m.process_duration_max_ns, 1000 * std::max(c.older, c.newer));
    EXPECT_EQ(m.realtime_violations, a.realtime_violations + b.realtime_violations);
    // Latest fields: the newer record's.
    EXPECT_EQ(m.speech_duration_ms, b.speech_duration_ms);
    EXPECT_EQ(m.processed_ms, b.processed_ms);
    // This flag is not combined with "or": for the pair 3 and 2 the older record has true, the
    // newer false, and the result is false.
    EXPECT_EQ(m.vad_created, b.vad_created);
    EXPECT_EQ(m.sample_rate, b.sample_rate);
    EXPECT_EQ(m.frame_size, b.frame_size);
    EXPECT_EQ(m.output_delay, b.output_delay);
    EXPECT_EQ(m.enhancement_level, b.enhancement_level);
    EXPECT_EQ(m.bypass, b.bypass);
  }
}

TEST(StatisticsPublisher, ReaderThatNeverReadsGetsEverythingMerged) {
  auto [publisher, reader] = make_statistics_channel();
  EXPECT_EQ(publisher.pending(), StatisticsSnapshot{});
  for (std::uint64_t k = 1; k <= 3; ++k) {
    publisher.publish(record(k));
    // Nobody reads in this loop, so the pending record grows by one call each time instead of
    // being replaced.
    EXPECT_EQ(publisher.pending().process_calls, k);
  }
  const StatisticsSnapshot* snap = reader.read_new();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->process_calls, 3u);
  EXPECT_EQ(snap->input_clipping_samples, 1u + 2u + 3u);
  EXPECT_EQ(snap->process_duration_max_ns, 3000u);
  EXPECT_EQ(snap->sample_rate, record(3).sample_rate);
  // The first read took everything, so without another publish there is nothing new and the reader
  // gets null.
  EXPECT_EQ(reader.read_new(), nullptr);
}

TEST(StatisticsPublisher, ReadingBetweenCallsGivesOneCallPerSnapshot) {
  auto [publisher, reader] = make_statistics_channel();
  for (std::uint64_t k = 1; k <= 4; ++k) {
    publisher.publish(record(k));
    const StatisticsSnapshot* snap = reader.read_new();
    ASSERT_NE(snap, nullptr);
    // Comparing the whole record shows that nothing of an earlier call remains: the second
    // snapshot counts one call, not two.
    EXPECT_EQ(*snap, record(k));
  }
}

TEST(StatisticsPublisher, TwoCallsAfterOneReadAreMerged) {
  auto [publisher, reader] = make_statistics_channel();
  publisher.publish(record(1));
  ASSERT_NE(reader.read_new(), nullptr);
  // The longer call comes first, so the merged record must take its maximum from one call and its
  // latest fields from the other.
  publisher.publish(record(3));
  publisher.publish(record(2));
  const StatisticsSnapshot* snap = reader.read_new();
  ASSERT_NE(snap, nullptr);
  // The record read earlier must not come back: the result covers two calls, not three.
  EXPECT_EQ(*snap, merge(record(3), record(2)));
  EXPECT_EQ(snap->process_calls, 2u);
  EXPECT_EQ(snap->process_duration_max_ns, 3000u);
  EXPECT_EQ(snap->speech_duration_ms, record(2).speech_duration_ms);
  EXPECT_EQ(snap->frame_size, record(2).frame_size);
}

// Every call is counted exactly once however the reader's swaps fall between
// the writer's choice and its compare-and-swap.
TEST(StatisticsPublisher, ConcurrentReaderLosesAndDoublesNothing) {
  constexpr std::uint64_t kMinCalls = 100'000;
  constexpr std::uint64_t kMinReads = 1000;
  auto [publisher, reader] = make_statistics_channel();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads_seen{0};
  std::atomic<std::uint64_t> published{0};
  // The audio side goes on until the reader has really overlapped with it.
  std::thread audio([&publisher = publisher, &done, &reads_seen, &published] {
    std::uint64_t k = 0;
    // Both minimums must be reached. A fixed number of calls alone could finish before the reader
    // had taken more than a few snapshots.
    while (k < kMinCalls || reads_seen.load(std::memory_order_relaxed) < kMinReads) {
      ++k;
      StatisticsSnapshot call;
      call.process_calls = 1;
      // The call number goes into a summed, a maximum and a latest field, so the reader can check
      // the total and the order from the snapshots alone.
      call.input_clipping_samples = k;
      call.process_duration_max_ns = k;
      call.processed_ms = k;
      publisher.publish(call);
    }
    published.store(k, std::memory_order_relaxed);
    // The release store pairs with the acquire load in the reading loop: once the reader sees
    // true, all earlier publishing is visible to it.
    done.store(true, std::memory_order_release);
  });
  std::uint64_t calls = 0;
  std::uint64_t reads = 0;
  std::uint64_t clipped = 0;
  std::uint64_t last_processed = 0;
  bool ordered = true;
  auto take = [&](const StatisticsSnapshot* snap) {
    if (snap == nullptr) return;
    reads_seen.store(++reads, std::memory_order_relaxed);
    calls += snap->process_calls;
    clipped += snap->input_clipping_samples;
    // The newest call of a snapshot is also its longest here.
    if (snap->processed_ms <= last_processed || snap->process_duration_max_ns != snap->processed_ms) {
      ordered = false;
    }
    last_processed = snap->processed_ms;
  };
  while (!done.load(std::memory_order_acquire)) take(reader.read_new());
  audio.join();
  // Calls published after the loop's last read may still be pending. This read, made once the
  // writer has finished, collects them; null is ignored if there are none.
  take(reader.read_new());
  const std::uint64_t n = published.load(std::memory_order_relaxed);
  EXPECT_EQ(calls, n);
  // The sum of 1 to n shows a lost or repeated call: 100000 calls give 5000050000.
  EXPECT_EQ(clipped, n * (n + 1) / 2);
  EXPECT_EQ(last_processed, n);
  EXPECT_TRUE(ordered);
}

TEST(CompleteCallStatistics, DurationViolationAndInternalFields) {
  // The limit is the length of the audio, frame / rate seconds: 480 / 48000 s is 10 ms, and only a
  // longer duration is a violation. In the last row frame times 1000000000 does not fit in 64
  // bits, so the comparison must not wrap around.
  const struct {
    std::uint64_t rate;
    std::uint64_t frame;
    std::uint64_t duration_ns;
    std::uint64_t violations;
  } cases[] = {
      {48000, 480, 10'000'000, 0},  // exactly as long as its audio
      {48000, 480, 10'000'001, 1},
      {44100, 441, 10'000'000, 0},
      {16000, 100, 6'250'000, 0},  // 100 / 16000 s = 6.25 ms
      {16000, 100, 6'250'001, 1},
      {0, 480, 1'000'000'000'000, 0},  // no rate: never a violation
      {1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration_ns);
    StatisticsSnapshot otel;
    otel.sample_rate = c.rate;
    otel.frame_size = c.frame;
    complete_call_statistics(otel, InternalStats{1234, true}, c.duration_ns);
    EXPECT_EQ(otel.realtime_violations, c.violations);
    // The record describes a single call, so its sum and its maximum are both that call's
    // duration; they part only when records are merged.
    EXPECT_EQ(otel.process_duration_sum_ns, c.duration_ns);
    EXPECT_EQ(otel.process_duration_max_ns, c.duration_ns);
    EXPECT_EQ(otel.processed_ms, 1234u);
    EXPECT_TRUE(otel.vad_created);
  }
}

// Fills the three optional parts that finishing with a publisher requires. The start time is
// passed in, so a test can fix the duration exactly instead of measuring it.
TelemetryUpdater begun_updater(TelemetryUpdater::Clock::time_point start) {
  TelemetryUpdater u;
  u.start = start;
  u.internal = InternalStats{};
  u.otel = StatisticsSnapshot{};
  return u;
}

TEST(TelemetryUpdater, FinishPublishesTheCallWithItsDuration) {
  auto [publisher, reader] = make_statistics_channel();
  const auto t0 = TelemetryUpdater::Clock::now();
  TelemetryUpdater u = begun_updater(t0);
  u.otel->process_calls = 1;
  u.otel->sample_rate = 48000;
  u.otel->frame_size = 480;
  u.internal->processed_ms = 10;
  // The end time is passed in as well, so the duration is exact without sleeping: 1 ns more than
  // the 10 ms of audio in 480 frames at 48000, hence one violation.
  std::move(u).finish_with(&publisher, t0 + std::chrono::nanoseconds(10'000'001));
  const StatisticsSnapshot* snap = reader.read_new();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->process_duration_sum_ns, 10'000'001u);
  EXPECT_EQ(snap->realtime_violations, 1u);
  EXPECT_EQ(snap->processed_ms, 10u);
}

TEST(TelemetryUpdater, ClockReadingBeforeTheStartCountsAsZero) {
  auto [publisher, reader] = make_statistics_channel();
  const auto t0 = TelemetryUpdater::Clock::now();
  // The end lies one second before the start. Stored unsigned, a negative difference would become
  // a huge duration, so it has to be raised to zero first.
  std::move(begun_updater(t0)).finish_with(&publisher, t0 - std::chrono::seconds(1));
  EXPECT_EQ(reader.read_new()->process_duration_max_ns, 0u);
}

TEST(TelemetryUpdater, WithoutPublisherNothingIsNeededBeyondInternal) {
  TelemetryUpdater u;
  // The record and the start time stay empty. With a publisher either gap would stop the process,
  // but without one they are not needed.
  u.internal = InternalStats{};
  std::move(u).finish_with(nullptr, TelemetryUpdater::Clock::now());  // returns at once
}

// Each false flag leaves one part of the updater empty, so a caller can break a single requirement
// at a time.
void finish_partial(bool internal, bool otel, bool start) {
  // The pair stays alive for the whole call, because finishing receives only a pointer to its
  // publisher half.
  auto channel = make_statistics_channel();
  TelemetryUpdater u;
  if (internal) u.internal = InternalStats{};
  if (otel) u.otel = StatisticsSnapshot{};
  if (start) u.start = TelemetryUpdater::Clock::now();
  std::move(u).finish_with(&channel.first, TelemetryUpdater::Clock::now());
}

TEST(TelemetryStopDeathTest, BrokenInvariantsStopWithTheirMessage) {
  // In this style the death test's child process runs the test binary anew instead of continuing
  // from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    bool internal;
    bool otel;
    bool start;
    const char* message;
  } cases[] = {
      {false, true, true, "^internal should be initialized\n"},
      {true, false, true, "^otel should be initialized\n"},
      {true, true, false, "^start should be initialized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The pattern is matched against what the child writes to stderr; the caret and the newline
    // tie it to the start and the end of the message. Each row leaves out one part, so the message
    // must name exactly that part.
    EXPECT_DEATH(finish_partial(c.internal, c.otel, c.start), c.message);
  }
}

}  // namespace
}  // namespace telemetry

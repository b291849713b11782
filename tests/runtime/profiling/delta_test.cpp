/*
 * Checks that heap and contention profiles report what changed since the previous request. Most
 * tests feed made-up records to a delta profiler, write a gzip profile into a string and parse it
 * back to compare samples and header. The profilers keep a baseline between writes, so the order
 * of requests within a test matters. The later tests use the real recorders, whose rates and
 * records are shared by the whole process; they therefore compare against a starting state and
 * switch recording off at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/profiling/contention.h"
#include "runtime/profiling/profile_reader.h"
#include "runtime/profiling/profiles.h"

namespace runtime::profiling {
namespace {

using profile_reader::Profile;
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Collects the pieces handed to the sink into one string. The sink refers to the local body, so
// the callback may use it only during the call. It returns true for each piece, so the writer
// never sees a refusal.
std::string WriteWith(const std::function<void(const GzipWriter::Sink&)>& write) {
  std::string body;
  write([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  return body;
}

// Addresses of real functions, so stacks symbolize; each "frame" is one
// function of this file.
__attribute__((noinline)) void FrameA() { asm volatile(""); }
__attribute__((noinline)) void FrameB() { asm volatile(""); }
// The entry address of a function serves as a one-frame stack.
uintptr_t Addr(void (*fn)()) { return reinterpret_cast<uintptr_t>(fn); }

// In the last row the average size is 1024 / 2 = 512, equal to the rate, so both values grow by
// 1.58: 2 becomes 3.16 and 1024 becomes 1619.9, each cut to a whole number. A zero count or size
// gives zeros, and rates 0 and 1 leave the values as they are.
TEST(ScaleHeapSample, Table) {
  struct Case {
    int64_t count, size, rate;
    int64_t want_count, want_size;
  };
  // 1 / (1 - e^-1) = 1.5819767...
  for (const auto& c : std::vector<Case>{
           {0, 100, 512, 0, 0},
           {3, 0, 512, 0, 0},
           {3, 300, 1, 3, 300},
           {3, 300, 0, 3, 300},
           {2, 1024, 512, 3, 1619},
       }) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.size << " " << c.rate);
    auto [count, size] = ScaleHeapSample(c.count, c.size, c.rate);
    EXPECT_EQ(count, c.want_count);
    EXPECT_EQ(size, c.want_size);
  }
}

// The profiler reads records_ and rate_ through callbacks, so a test changes its input by
// assigning to them between requests. p_ is declared last, so both fields exist before it and
// outlive it.
class HeapDeltaTest : public ::testing::Test {
 protected:
  // Each call also moves the baseline, so the next one reports allocations made after this one.
  Profile Request() {
    return profile_reader::ParseGzip(WriteWith([&](auto& s) { p_.Write(s); }));
  }

  std::vector<HeapRecord> records_;
  int64_t rate_ = 1;
  HeapDeltaProfiler p_{[this] { return records_; }, [this] { return rate_; }};
};

TEST_F(HeapDeltaTest, HeaderAndLabel) {
  // A record holds the stack, object size, allocations and frees. Here 3 allocations of 64 bytes
  // give 192 bytes, and 3 - 1 = 2 objects in use give 128.
  records_ = {{{Addr(FrameA)}, 64, 3, 1}};
  Profile p = Request();
  EXPECT_EQ(p.sample_types, (StringPairs{{"alloc_objects", "count"},
                                         {"alloc_space", "bytes"},
                                         {"inuse_objects", "count"},
                                         {"inuse_space", "bytes"}}));
  EXPECT_EQ(p.period_type, (std::pair<std::string, std::string>{"space", "bytes"}));
  EXPECT_EQ(p.period, 1);
  EXPECT_EQ(p.default_sample_type, 0);
  EXPECT_GT(p.time_nanos, 0);
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{3, 192, 2, 128}));
  EXPECT_EQ(p.samples[0].num_labels, (std::map<std::string, int64_t>{{"bytes", 64}}));
  EXPECT_EQ(p.Stack(p.samples[0]).at(0), "runtime::profiling::(anonymous namespace)::FrameA()");
}

TEST_F(HeapDeltaTest, StoppedAllocationsKeepInUseValues) {
  records_ = {{{Addr(FrameA)}, 32, 5, 1}};
  // The result is dropped; the call only makes 5 allocations the baseline.
  Request();
  // No new allocations; one more object freed: alloc values 0, in-use now 3.
  records_ = {{{Addr(FrameA)}, 32, 5, 2}};
  Profile p = Request();
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{0, 0, 3, 96}));
}

TEST_F(HeapDeltaTest, GrowthSinceLastRequestAndMergedKeys) {
  // Two records with the same key are one sample; a fully freed key with no
  // new allocations has all four values 0 and is left out.
  records_ = {{{Addr(FrameA)}, 16, 2, 0}, {{Addr(FrameA)}, 16, 1, 0}, {{Addr(FrameB)}, 8, 4, 4}};
  Profile first = Request();
  ASSERT_EQ(first.samples.size(), 2u);
  EXPECT_EQ(first.samples[0].values, (std::vector<int64_t>{3, 48, 3, 48}));
  EXPECT_EQ(first.samples[1].values, (std::vector<int64_t>{4, 32, 0, 0}));

  // FrameA now has 4 + 1 = 5 allocations against 3 before, so the growth is 2 objects or 32 bytes.
  // In use are 5 - 1 = 4 objects or 64 bytes, which is a current total and not a difference.
  records_ = {{{Addr(FrameA)}, 16, 4, 1}, {{Addr(FrameA)}, 16, 1, 0}, {{Addr(FrameB)}, 8, 4, 4}};
  Profile second = Request();
  ASSERT_EQ(second.samples.size(), 1u);
  EXPECT_EQ(second.samples[0].values, (std::vector<int64_t>{2, 32, 4, 64}));
}

// One object of 512 bytes at rate 512 scales by 1.58 to 1.58 objects and 809.9 bytes, cut to 1 and
// 809. The record without allocations adds no sample.
TEST_F(HeapDeltaTest, ScalesBySamplingRateAndSkipsEmptyRecords) {
  rate_ = 512;
  records_ = {{{Addr(FrameA)}, 512, 1, 0}, {{Addr(FrameB)}, 512, 0, 0}};
  Profile p = Request();
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.period, 512);
  EXPECT_EQ(p.samples[0].values, (std::vector<int64_t>{1, 809, 1, 809}));
}

// Allocations fall from 5 to 3, a change of -2. The sample is left out entirely, although 3
// objects are still in use.
TEST_F(HeapDeltaTest, ShrinkingCountsAreSkipped) {
  records_ = {{{Addr(FrameA)}, 8, 5, 0}};
  Request();
  records_ = {{{Addr(FrameA)}, 8, 3, 0}};
  EXPECT_TRUE(Request().samples.empty());
}

// The name mallocate() shows that merely starting with malloc is not enough to be dropped.
TEST(HeapStacks, LeadingAllocatorFramesAreDropped) {
  for (const auto& [name, dropped] : std::vector<std::pair<std::string, bool>>{
           {"malloc", true},
           {"operator new(unsigned long)", true},
           {"runtime::profiling::heap_internal::OnSamplePoint(void*, unsigned long)", true},
           {"app::Handler()", false},
           {"mallocate()", false},
       }) {
    EXPECT_EQ(IsAllocatorFrame(name), dropped) << name;
  }
}

TEST(ContentionDelta, SecondRequestWithoutActivityHasNoSamples) {
  std::vector<ContentionRecord> records = {{{Addr(FrameA)}, 2, 3000}, {{Addr(FrameB)}, 1, 9000}};
  // The callback captures records by reference, so the edits before the third request reach the
  // profiler.
  ContentionDeltaProfiler p(ContentionKind::kBlock, [&] { return records; });
  Profile first = profile_reader::ParseGzip(WriteWith([&](auto& s) { p.Write(s); }));
  ASSERT_EQ(first.samples.size(), 2u);
  // Largest delay first.
  EXPECT_EQ(first.samples[0].values, (std::vector<int64_t>{1, 9000}));
  EXPECT_EQ(first.samples[1].values, (std::vector<int64_t>{2, 3000}));

  Profile second = profile_reader::ParseGzip(WriteWith([&](auto& s) { p.Write(s); }));
  EXPECT_TRUE(second.samples.empty());
  EXPECT_EQ(second.sample_types, (StringPairs{{"contentions", "count"}, {"delay", "nanoseconds"}}));
  EXPECT_EQ(second.period_type, (std::pair<std::string, std::string>{"contentions", "count"}));
  EXPECT_EQ(second.period, 1);

  // Only the growth is reported: 5 - 2 = 3 contentions and 3500 - 3000 = 500 of delay. FrameB did
  // not change and yields no sample.
  records[0].count = 5;
  records[0].cycles = 3500;
  Profile third = profile_reader::ParseGzip(WriteWith([&](auto& s) { p.Write(s); }));
  ASSERT_EQ(third.samples.size(), 1u);
  EXPECT_EQ(third.samples[0].values, (std::vector<int64_t>{3, 500}));
}

// Holds the lock long enough that the main thread must wait for it.
__attribute__((noinline)) void HoldLock(Mutex& mu, std::atomic<bool>& held) {
  // The flag is set only once the lock is held, so a thread that sees it true finds the mutex
  // taken.
  std::lock_guard lock(mu);
  held = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Kept out of line so that the wait has a frame of this name, which the test expects first in the
// stack.
__attribute__((noinline)) void WaitForContendedLock(Mutex& mu) {
  std::lock_guard lock(mu);
  asm volatile("");
}

// True if any frame of any sample contains the text; a partial match is enough, as symbol names
// carry namespaces and parameters.
bool StackHas(const Profile& p, const std::string& needle) {
  for (const auto& s : p.samples) {
    for (const auto& fn : p.Stack(s)) {
      if (fn.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

// One contended lock must appear in both the mutex and the block profile. Recording is on before
// the baseline writes and off again before the results are read, so only this wait should be
// counted.
TEST(ContentionDelta, ContendedMutexShowsUpWithItsStack) {
  SetMutexProfileFraction(1);
  SetBlockProfileRate(1);
  ContentionDeltaProfiler mutex_delta(ContentionKind::kMutex);
  ContentionDeltaProfiler block_delta(ContentionKind::kBlock);
  WriteWith([&](auto& s) { mutex_delta.Write(s); });  // drops earlier tests' records
  WriteWith([&](auto& s) { block_delta.Write(s); });

  Mutex mu;
  std::atomic<bool> held{false};
  std::thread holder([&] { HoldLock(mu, held); });
  while (!held) std::this_thread::yield();
  WaitForContendedLock(mu);
  holder.join();
  SetMutexProfileFraction(0);
  SetBlockProfileRate(0);

  // The lower bound of 10 ms leaves room for the main thread to begin waiting late in the 50 ms
  // hold.
  for (auto* p : {&mutex_delta, &block_delta}) {
    Profile prof = profile_reader::ParseGzip(WriteWith([&](auto& s) { p->Write(s); }));
    ASSERT_EQ(prof.samples.size(), 1u);
    EXPECT_EQ(prof.samples[0].values[0], 1);
    EXPECT_GE(prof.samples[0].values[1], 10'000'000);  // waited most of the 50 ms
    auto stack = prof.Stack(prof.samples[0]);
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack[0].find("WaitForContendedLock"), std::string::npos) << stack[0];
    EXPECT_TRUE(StackHas(prof, "ContendedMutexShowsUpWithItsStack"));
  }
}

// Sizes are compared with those at the start, since earlier tests may have left records behind.
TEST(ContentionRecording, DisabledRecordsNothing) {
  SetMutexProfileFraction(0);
  SetBlockProfileRate(0);
  size_t blocks = BlockRecords().size();
  size_t mutexes = MutexRecords().size();
  RecordBlock(std::chrono::seconds(1));
  RecordContention(std::chrono::seconds(1));
  EXPECT_EQ(BlockRecords().size(), blocks);
  EXPECT_EQ(MutexRecords().size(), mutexes);
}

TEST(ContentionRecording, BlockRateSamplesShortEventsRarely) {
  // With rate 1 s, a 1 ns wait is kept with a chance of one in 10^9, and a
  // wait of 2 s always.
  SetBlockProfileRate(1'000'000'000);
  // Sums events over all stacks, so the result does not depend on how they are grouped into
  // records.
  auto count = [] {
    int64_t n = 0;
    for (const auto& r : BlockRecords()) n += r.count;
    return n;
  };
  int64_t before = count();
  // A hundred such waits together have a chance of about one in ten million of being recorded, so
  // the exact comparison is practically stable.
  for (int i = 0; i < 100; ++i) RecordBlock(std::chrono::nanoseconds(1));
  EXPECT_EQ(count(), before);
  RecordBlock(std::chrono::seconds(2));
  EXPECT_EQ(count(), before + 1);
  SetBlockProfileRate(0);
}

}  // namespace
}  // namespace runtime::profiling

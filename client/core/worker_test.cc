#include "core/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/scoped_temp.h"
#include "core/thread_limit_testing.h"

namespace vorlen {
namespace {

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.what();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "";
}

TEST(Channel, CarriesItemsInOrderWithNoMoreThanItsCapacityWaiting) {
  constexpr std::size_t CAPACITY = 3;
  constexpr int COUNT = 200;
  Crew crew;
  Channel<int> channel(crew, CAPACITY);
  std::atomic<int> sent = 0;
  Workers workers(crew);
  ASSERT_TRUE(workers.start([&] {
    for (int i = 0; i < COUNT; ++i) {
      channel.send(i);
      ++sent;
    }
    channel.close();
  }));
  int received = 0;
  while (std::optional<int> item = channel.receive()) {
    EXPECT_EQ(*item, received);
    ++received;
    // The sender may be at most the queue's capacity ahead, plus the item
    // it has just handed over.
    EXPECT_LE(sent.load(), received + static_cast<int>(CAPACITY) + 1);
  }
  EXPECT_EQ(received, COUNT);
  workers.join();
}

// How a channel ended reaches its receiver only after every item queued
// before the end, and stays: a closed channel gives nothing, a cut one
// raises the very failure it was cut with.
TEST(Channel, TellsHowItEndedOnceDrained) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "closed");
    Crew crew;
    Channel<int> channel(crew, 3);
    channel.send(1);
    channel.send(2);
    const std::exception_ptr failure = std::make_exception_ptr(Failure("cut short"));
    if (cut) {
      channel.cut(failure);
    } else {
      channel.close();
    }
    EXPECT_EQ(channel.receive(), std::optional<int>(1));
    EXPECT_EQ(channel.receive(), std::optional<int>(2));
    for (int again = 0; again < 2; ++again) {
      std::exception_ptr raised;
      bool gave_nothing = false;
      try {
        gave_nothing = !channel.receive().has_value();
      } catch (const Failure&) {
        raised = std::current_exception();
      }
      EXPECT_EQ(gave_nothing, !cut);
      EXPECT_EQ(raised, cut ? failure : nullptr);
    }
    // The end belongs to the channel, not to the crew.
    EXPECT_EQ(crew.failure(), nullptr);
  }
}

TEST(Channel, AnEndWakesAReceiverThatWaits) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "closed");
    Crew crew;
    Channel<int> channel(crew, 1);
    std::optional<int> received = 0;
    Workers workers(crew);
    ASSERT_TRUE(workers.start([&] { received = channel.receive(); }));
    channel.wait_until_drained();  // returns once the worker waits on the empty queue
    if (cut) {
      channel.cut(std::make_exception_ptr(Failure("cut short")));
      // A hang here is the fault.
      EXPECT_EQ(message_of([&] { workers.join(); }), "cut short");
    } else {
      channel.close();
      workers.join();
      EXPECT_EQ(received, std::nullopt);
    }
  }
}

// A sender that waits until the queue is drained knows the receiver has
// done all it can with every item, or learns the receiver's failure.
TEST(Channel, DrainedMeansEveryItemWasDealtWith) {
  struct Row {
    const char* name;
    int fail_at;  // the item the receiver fails on; 0: none
    std::string message;
  };
  const Row rows[] = {{"every item dealt with", 0, ""},
                      {"the receiver fails", 3, "failed at 3"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    constexpr int COUNT = 50;
    Crew crew;
    Channel<int> channel(crew, 2);
    std::atomic<int> dealt_with = 0;
    Workers workers(crew);
    ASSERT_TRUE(workers.start([&] {
      while (std::optional<int> item = channel.receive()) {
        if (*item == row.fail_at) throw Failure("failed at " + std::to_string(*item));
        ++dealt_with;
      }
    }));
    const std::string message = message_of([&] {
      for (int i = 1; i <= COUNT; ++i) channel.send(i);
      channel.wait_until_drained();
    });
    EXPECT_EQ(message, row.message);
    if (row.message.empty()) {
      EXPECT_EQ(dealt_with.load(), COUNT);
    }
    channel.close();
    EXPECT_EQ(message_of([&] { workers.join(); }), row.message);
  }
}

TEST(BlockPool, HandsOutKeptBlocksEmptyWithTheirRoomUpToItsLimit) {
  BlockPool pool(2);
  for (int i = 0; i < 3; ++i) pool.give_back(std::vector<std::uint8_t>(1000, 7));
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> block = pool.take();
    EXPECT_TRUE(block.empty());
    EXPECT_GE(block.capacity(), 1000u);
  }
  EXPECT_EQ(pool.take().capacity(), 0u) << "only two were kept";
}

TEST(Workers, AStopEndsTheWaitsOfEveryWorkerQuietly) {
  Crew crew;
  Channel<int> full(crew, 1);
  Channel<int> empty(crew, 1);
  Channel<int> waiting(crew, 2);  // each worker says when its wait is next
  std::atomic<int> ended = 0;
  auto wait_for_stop = [&](const std::function<void()>& wait) {
    waiting.send(0);
    try {
      wait();
    } catch (const Cancelled&) {
      ++ended;
      throw;
    }
  };
  {
    Workers workers(crew);
    ASSERT_TRUE(workers.start([&] {
      full.send(1);
      wait_for_stop([&] { full.send(2); });  // nobody receives
    }));
    ASSERT_TRUE(workers.start([&] { wait_for_stop([&] { empty.receive(); }); }));  // nobody sends
    waiting.receive();
    waiting.receive();
    // The operation gives up: the destructor stops the crew and joins; a
    // hang here is the fault.
  }
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(crew.failure(), nullptr);
}

TEST(Workers, AWorkersFailureEndsTheOperationsWaitAndIsRaisedThere) {
  struct Row {
    const char* name;
    bool operation_sends;  // else it receives
  };
  for (const Row& row : {Row{"waiting to send", true}, Row{"waiting to receive", false}}) {
    SCOPED_TRACE(row.name);
    Crew crew;
    Channel<int> to_worker(crew, 1);
    Channel<int> from_worker(crew, 1);
    Channel<int> go(crew, 1);
    Workers workers(crew);
    ASSERT_TRUE(workers.start([&] {
      go.receive();  // fails only once the operation waits, or is about to
      throw Failure("worker failed");
    }));
    const std::string message = message_of([&] {
      if (row.operation_sends) {
        to_worker.send(1);
        go.send(0);
        to_worker.send(2);  // waits: the worker never receives
      } else {
        go.send(0);
        from_worker.receive();  // waits: the worker never sends
      }
    });
    EXPECT_EQ(message, "worker failed");
    EXPECT_EQ(message_of([&] { workers.join(); }), "worker failed");
  }
}

TEST(Workers, TheFirstFailureWins) {
  struct Row {
    const char* name;
    bool operation_first;
  };
  for (const Row& row : {Row{"the operation's", true}, Row{"a worker's", false}}) {
    SCOPED_TRACE(row.name);
    Crew crew;
    Channel<int> never(crew, 1);
    Workers workers(crew);
    if (row.operation_first) {
      crew.fail(std::make_exception_ptr(Failure("first")));
      // The worker's wait raises the first failure; what it throws then
      // comes second.
      ASSERT_TRUE(workers.start([&] {
        try {
          never.receive();
        } catch (...) {
          throw Failure("second");
        }
      }));
    } else {
      ASSERT_TRUE(workers.start([] { throw Failure("first"); }));
      ASSERT_TRUE(workers.start([&] {
        try {
          never.receive();
        } catch (...) {
          throw Failure("second");
        }
      }));
    }
    EXPECT_EQ(message_of([&] { workers.join(); }), "first");
    if (!row.operation_first) {
      crew.fail(std::make_exception_ptr(Failure("late")));
      EXPECT_EQ(message_of([&] { crew.throw_if_stopped(); }), "first");
    }
  }
}

// The operation's thread is called back while it waits: here the worker
// goes on only once it has been called back three times, so a wait that
// called nobody would never end.
TEST(Workers, AJoinThatWaitsCallsBackUntilTheThreadsEnd) {
  Crew crew;
  Channel<int> go(crew, 1);
  int calls = 0;
  {
    Workers workers(crew);
    ASSERT_TRUE(workers.start([&go] { go.receive(); }));
    workers.join_while(
        [&] {
          if (++calls == 3) go.close();
        },
        std::chrono::milliseconds(1));
  }
  EXPECT_GE(calls, 3);
  // Without threads nobody is called back.
  const int before = calls;
  Workers none(crew);
  none.join_while([&] { ++calls; }, std::chrono::milliseconds(1));
  EXPECT_EQ(calls, before);
}

TEST(Workers, ThreadsHoldTheInterruptSignalsButNotTheFaults) {
  Crew crew;
  sigset_t seen;
  sigemptyset(&seen);
  Workers workers(crew);
  ASSERT_TRUE(workers.start([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); }));
  workers.join();
  for (int held : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&seen, held), 1) << held;
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_EQ(sigismember(&seen, fault), 0) << fault;
  // The starting thread's own mask is as it was.
  sigset_t own;
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  EXPECT_EQ(sigismember(&own, SIGINT), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Workers, AThreadTheSystemRefusesIsReportedNotRaised) {
  // Address space just above what the process uses: no room for a thread's stack.
  EXPECT_TRUE(testing::holds_with_little_room(1048576, [] {
    Crew crew;
    Channel<int> never(crew, 1);
    Workers workers(crew);
    // Stacks of threads that ended are kept for reuse, so the threads are
    // kept busy until the system refuses one.
    std::size_t tries = 0;
    bool refused = false;
    while (!refused && tries < 10000) {
      ++tries;
      refused = !workers.start([&] { never.receive(); });
    }
    return refused && workers.size() == tries - 1;
  }));
}
#endif

TEST(CpuQuota, ReadsTheControlGroupFormats) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<unsigned> cpus;
  };
  const Row rows[] = {
      {"no quota", "max 100000\n", std::nullopt},
      {"two CPUs", "200000 100000\n", 2u},
      {"rounded up", "150000 100000\n", 2u},
      {"less than one", "20000 100000\n", 1u},
      {"capped", "6400000 100000\n", MAX_WORKERS},
      {"empty", "", std::nullopt},
      {"no period", "200000\n", std::nullopt},
      {"zero period", "200000 0\n", std::nullopt},
      {"garbage", "lots 100000\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quota_cpus(row.text), row.cpus);
  }
}

TEST(CpuQuota, TheSmallestQuotaOnTheWayUpBinds) {
  TempDir root("cpu-quota-test-");
  const std::filesystem::path leaf = root.path() / "box" / "job";
  std::filesystem::create_directories(leaf);
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  const std::string own = "0::/box/job\n";
  // No cpu.max anywhere: no limit.
  EXPECT_EQ(cgroup_cpu_limit(own, root.path().string()), std::nullopt);
  write(leaf / "cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(own, root.path().string()), std::nullopt);
  write(root.path() / "box" / "cpu.max", "300000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(own, root.path().string()), 3u);
  write(leaf / "cpu.max", "100000 50000\n");
  EXPECT_EQ(cgroup_cpu_limit(own, root.path().string()), 2u);
  // cgroup v1 lines only, or nothing at all: no limit known.
  EXPECT_EQ(cgroup_cpu_limit("4:cpu,cpuacct:/box/job\n", root.path().string()), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit("", root.path().string()), std::nullopt);
  EXPECT_GE(usable_cpus(), 1u);
  EXPECT_LE(usable_cpus(), MAX_WORKERS);
}

}  // namespace
}  // namespace vorlen

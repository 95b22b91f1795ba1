// Worker threads: the one way this program runs work beside the thread of
// an operation.
//
// An operation that wants help makes a Crew (whether everyone must stop,
// and the first failure anyone met), one or more Channels tied to it (the
// bounded queues its blocks of bytes travel through, one way each) and,
// declared last, the Workers that own the threads. Then:
// - The side that sends ends a channel: closed when its data is complete,
//   or cut with the failure that cut it short. The receiver learns which
//   once it has taken what was queued before; no item marks the end.
// - A worker that throws fails the crew; so does the operation when it
//   calls fail(). The first failure is the one that counts; every wait on
//   either side ends at once and raises it.
// - An operation that gives up (it returns or unwinds) stops the crew: the
//   workers' waits raise Cancelled, which ends them quietly.
// - Workers hold SIGINT, SIGTERM and SIGHUP back, so those signals land on
//   the operation's thread, cut its blocking calls short and are noticed by
//   its waits here too; faults (SIGSEGV, SIGBUS, ...) stay with the thread
//   that causes them.
// - Workers are joined before the operation's data goes: by join(), or by
//   the destructor whatever happened.
// - The system may refuse a thread: start() says so, and the operation does
//   the work itself or with fewer workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlen {

// Raised by the waits of a crew that was stopped without a failure.
struct Cancelled {};

// What an operation and its workers share: one lock, one condition that
// tells every waiter something changed, the stop and the first failure.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Stops the crew with `failure`, unless a failure came first.
  void fail(std::exception_ptr failure) noexcept;
  // Stops the crew without a failure of its own.
  void stop() noexcept;
  // Raises the first failure, or Cancelled when stopped without one; also
  // Interrupted when an interrupt signal has arrived.
  void throw_if_stopped() const;
  // The first failure, if any.
  std::exception_ptr failure() const;

 private:
  template <typename Item>
  friend class Channel;
  friend class Workers;

  void throw_if_stopped_locked() const;
  // Waits until `ready()` holds; raises as throw_if_stopped does.
  void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// The threads of a crew. Declare it after everything they use: its
// destructor stops the crew and joins them before the rest goes.
class Workers {
 public:
  explicit Workers(Crew& crew) : crew_(crew) {}
  ~Workers() noexcept;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts a thread running `body`; a throw from it fails the crew, and
  // Cancelled ends it quietly. False when the system refuses the thread.
  bool start(std::function<void()> body);
  // How many threads started.
  std::size_t size() const { return threads_.size(); }
  // Waits for every thread to end, then raises the crew's first failure.
  void join();
  // As join(), calling `meanwhile` about every `period` until the threads
  // have ended (and not at all when they already have): the operation's
  // thread keeps its display moving while it waits.
  void join_while(const std::function<void()>& meanwhile, std::chrono::milliseconds period);

 private:
  Crew& crew_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;  // threads whose body has not returned; under the crew's lock
};

// A bounded queue of items (blocks of bytes, or pointers to them) from one
// side of a crew to the other. It ends in one of two ways, and its receivers
// learn which once they have taken every item queued before the end: closed
// (the data is complete) or cut (with the failure that cut it short). Its
// waits end when the crew stops.
template <typename Item>
class Channel {
 public:
  // At most `capacity` items (at least 1) wait in the queue.
  Channel(Crew& crew, std::size_t capacity) : crew_(crew), capacity_(capacity > 0 ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues `item`.
  void send(Item item) {
    {
      std::unique_lock lock(crew_.mutex_);
      crew_.wait(lock, [this] { return queue_.size() < capacity_; });
      queue_.push_back(std::move(item));
    }
    crew_.changed_.notify_all();
  }

  // Ends the channel cleanly: no more items will come, and the ones queued
  // are all there is.
  void close() { end(nullptr); }

  // Ends the channel cut short by `failure`: the items queued are all that
  // came, and a receiver that wants more gets `failure` raised.
  void cut(std::exception_ptr failure) { end(std::move(failure)); }

  // Waits for the next item. Once the queue is empty after the end, gives
  // nothing when the channel was closed and raises the failure it was cut
  // with (that very object) when it was cut.
  std::optional<Item> receive() {
    std::optional<Item> item;
    {
      std::unique_lock lock(crew_.mutex_);
      // A sender in wait_until_drained() learns that the queue ran dry.
      const Hungry hungry(*this, queue_.empty() && !ended_);
      crew_.wait(lock, [this] { return !queue_.empty() || ended_; });
      if (queue_.empty()) {
        if (cut_) std::rethrow_exception(cut_);
        return std::nullopt;
      }
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    crew_.changed_.notify_all();
    return item;
  }

  // The next item if one is waiting, without waiting (and without raising).
  std::optional<Item> try_receive() {
    std::optional<Item> item;
    {
      std::lock_guard lock(crew_.mutex_);
      if (queue_.empty()) return std::nullopt;
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    crew_.changed_.notify_all();
    return item;
  }

  // Waits until every item sent so far has been taken and a receiver waits
  // for the next one: the receiving side has done all it can with them.
  // Raises as every wait does, so a receiver that failed instead ends it.
  void wait_until_drained() {
    std::unique_lock lock(crew_.mutex_);
    crew_.wait(lock, [this] { return queue_.empty() && hungry_ > 0; });
  }

 private:
  // Counts a receiver that found the queue empty as waiting for more until
  // it returns (with the lock still held) or raises.
  class Hungry {
   public:
    Hungry(Channel& channel, bool waits) : count_(waits ? &channel.hungry_ : nullptr) {
      if (count_ == nullptr) return;
      ++*count_;
      channel.crew_.changed_.notify_all();
    }
    ~Hungry() {
      if (count_ != nullptr) --*count_;
    }
    Hungry(const Hungry&) = delete;
    Hungry& operator=(const Hungry&) = delete;

   private:
    std::size_t* count_;
  };

  void end(std::exception_ptr failure) {
    {
      std::lock_guard lock(crew_.mutex_);
      if (!ended_) cut_ = std::move(failure);
      ended_ = true;
    }
    crew_.changed_.notify_all();
  }

  Crew& crew_;
  std::size_t capacity_;
  std::deque<Item> queue_;
  bool ended_ = false;
  std::exception_ptr cut_;  // what cut the channel short, if it was cut
  std::size_t hungry_ = 0;  // receivers waiting while the queue was empty
};

// Emptied byte blocks kept for reuse by the two sides of a channel, so that
// a steady stream allocates only while it starts. Never waits: a block given
// back while the pool already keeps enough is freed.
class BlockPool {
 public:
  // Keeps at most `keep` blocks.
  explicit BlockPool(std::size_t keep) : keep_(keep) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block to fill: a kept one (cleared, its room intact) or a new one.
  std::vector<std::uint8_t> take();
  // Keeps `block` for a later take().
  void give_back(std::vector<std::uint8_t> block);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
  std::size_t keep_;
};

// The CPUs this process may keep busy: those of its affinity mask, fewer
// when the control group's CPU quota allows less (rounded up), and at most
// MAX_WORKERS.
unsigned usable_cpus();

// The most workers one operation starts, however large the machine.
inline constexpr unsigned MAX_WORKERS = 16;

// The CPUs a cgroup v2 "cpu.max" text allows ("QUOTA PERIOD", rounded up),
// or nothing for "max" or text that is not a quota.
std::optional<unsigned> quota_cpus(const std::string& cpu_max);

// The smallest CPU quota on the way from the process's own control group
// (named in `proc_cgroup`, the text of /proc/self/cgroup) up to the root
// mounted at `cgroup_root`; nothing when none is set or readable.
std::optional<unsigned> cgroup_cpu_limit(const std::string& proc_cgroup,
                                         const std::string& cgroup_root);

}  // namespace vorlen

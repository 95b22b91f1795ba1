/*
 * Runs bodies on threads that share one crew's stop state, and works out how many threads the
 * process may use. A body that throws records its exception in the crew, which wakes the waiters
 * there so they throw too; join hands that exception to the owner once the threads have ended. The
 * crew's mutex guards the failure, the stop flag and the count of running bodies. The thread count
 * comes from CPU affinity, cut down by cgroup quotas.
 */
#include "core/worker.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/interrupt.h"

namespace vorlen {

namespace {

// How often a wait looks at the interrupt flag: a signal handler may only
// set it, and cannot wake a condition variable.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);

// Holds SIGINT, SIGTERM and SIGHUP on the calling thread while it lives; a
// thread started meanwhile inherits the mask and keeps it.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~InterruptsHeld() noexcept { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void Crew::fail(std::exception_ptr failure) noexcept {
  {
    std::lock_guard lock(mutex_);
    // The first failure is kept and later ones are dropped.
    if (!failure_) failure_ = std::move(failure);
    stopped_ = true;
  }
  changed_.notify_all();
}

void Crew::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void Crew::throw_if_stopped_locked() const {
  // The caller holds mutex_. fail() sets the stop flag as well, so the failure is looked at first;
  // otherwise its cause would surface as a bare Cancelled.
  if (failure_) std::rethrow_exception(failure_);
  if (stopped_) throw Cancelled();
  throw_if_interrupted();
}

void Crew::throw_if_stopped() const {
  std::lock_guard lock(mutex_);
  throw_if_stopped_locked();
}

std::exception_ptr Crew::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void Crew::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) const {
  for (;;) {
    // Tested before ready(), so a stopped crew throws even if the awaited condition holds. ready()
    // runs with the lock held.
    throw_if_stopped_locked();
    if (ready()) return;
    changed_.wait_for(lock, SIGNAL_CHECK_INTERVAL);
  }
}

Workers::~Workers() noexcept {
  // Stopping first wakes bodies blocked in the crew's wait; joining without it could last forever.
  crew_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool Workers::start(std::function<void()> body) {
  InterruptsHeld held;
  {
    std::lock_guard lock(crew_.mutex_);
    // Counted before the thread exists, so join_while cannot see zero while a body has yet to
    // begin.
    ++running_;
  }
  try {
    threads_.emplace_back([this, body = std::move(body)] {
      // An exception leaving a thread would end the process, so each one stops here; Cancelled
      // ends the body quietly.
      try {
        body();
      } catch (const Cancelled&) {
      } catch (...) {
        crew_.fail(std::current_exception());
      }
      {
        std::lock_guard lock(crew_.mutex_);
        --running_;
      }
      crew_.changed_.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(crew_.mutex_);
    --running_;
    return false;
  }
  return true;
}

void Workers::join_while(const std::function<void()>& meanwhile, std::chrono::milliseconds period) {
  for (;;) {
    {
      std::unique_lock lock(crew_.mutex_);
      // False means the period passed with bodies still running; meanwhile() then runs without the
      // lock, so workers can go on.
      if (crew_.changed_.wait_for(lock, period, [this] { return running_ == 0; })) break;
    }
    meanwhile();
  }
  join();
}

void Workers::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (std::exception_ptr failure = crew_.failure()) std::rethrow_exception(failure);
}

std::vector<std::uint8_t> BlockPool::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  std::vector<std::uint8_t> block = std::move(kept_.back());
  kept_.pop_back();
  // Clearing keeps the capacity, which is what makes a reused block cheaper than a new one.
  block.clear();
  return block;
}

void BlockPool::give_back(std::vector<std::uint8_t> block) {
  if (block.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < keep_) kept_.push_back(std::move(block));
}

std::optional<unsigned> quota_cpus(const std::string& cpu_max) {
  std::istringstream fields(cpu_max);
  std::string quota_text;
  unsigned long long period = 0;
  if (!(fields >> quota_text >> period) || period == 0) return std::nullopt;
  if (quota_text.empty() || quota_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;  // "max": no quota
  const unsigned long long quota = std::stoull(quota_text);
  if (quota == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2 CPUs.
  const unsigned long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<unsigned long long>(cpus, MAX_WORKERS));
}

std::optional<unsigned> cgroup_cpu_limit(const std::string& proc_cgroup,
                                         const std::string& cgroup_root) {
  // The cgroup v2 line is "0::/path"; v1 lines name their controllers.
  std::istringstream lines(proc_cgroup);
  std::string line;
  std::optional<std::string> own;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) own = line.substr(3);
  }
  if (!own || own->empty() || own->front() != '/') return std::nullopt;
  std::optional<unsigned> limit;
  // Every group on the way up may hold a quota; the smallest one binds.
  std::string path = *own;
  // For "/a/b" this reads cpu.max under /a/b, then /a, then the root itself; a group without a
  // readable quota leaves the limit as it was.
  for (;;) {
    const std::string dir = path == "/" ? cgroup_root : cgroup_root + path;
    if (std::optional<unsigned> cpus = quota_cpus(read_text(dir + "/cpu.max")))
      limit = limit ? std::min(*limit, *cpus) : *cpus;
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

unsigned usable_cpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, the hardware count stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (std::optional<unsigned> quota = cgroup_cpu_limit(read_text("/proc/self/cgroup"), "/sys/fs/cgroup"))
    cpus = std::min(cpus, *quota);
  return std::clamp(cpus, 1u, MAX_WORKERS);
}

}  // namespace vorlen

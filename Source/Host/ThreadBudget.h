// The CPUs one run of orvolimit may keep busy, and the threads it runs on. Made once per run and passed down: a
// batch's workers and the stages of each file job take their threads from it, so the files running at once share
// the CPUs instead of each starting threads of its own.
#ifndef ORVO_HOST_THREAD_BUDGET_H
#define ORVO_HOST_THREAD_BUDGET_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo {

class ThreadBudget {
  public:
    // Starts a thread running body, or throws as std::thread does when the system refuses one (a process or memory
    // limit); tests give one that fails on demand.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // cpus: how many threads the run may keep busy at once (at least 1). starter: std::thread when empty.
    explicit ThreadBudget(int cpus, ThreadStarter starter = {});
    // Waits for its threads, which must have finished their tasks (Task::Wait).
    ~ThreadBudget();
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    // The CPUs this process may run on: its affinity mask (taskset, a cgroup's cpuset), else
    // std::thread::hardware_concurrency(); at least 1.
    static int AvailableCpus();

    int Cpus() const { return cpus_; }
    // CPUs no claim holds (negative when forced claims went past the budget).
    int Free() const;

    // CPUs held from the budget until the claim is destroyed; the threads started under it run on them.
    class Claim {
      public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        ~Claim();
        int Count() const { return count_; }
        // Gives back all but count of the CPUs (a crew that got fewer threads than its claim asked for).
        void Keep(int count);

      private:
        friend class ThreadBudget;
        Claim(ThreadBudget* budget, int count) : budget_(budget), count_(count) {}
        void Release();
        ThreadBudget* budget_ = nullptr;
        int count_ = 0;
    };

    // Up to wanted of the free CPUs, never waiting: fewer, or none, when other claims hold them.
    Claim TakeFree(int wanted);
    // count CPUs whether free or not: threads that run in any case (the -j N files at once, a job's own thread).
    Claim Take(int count);

    // One task on one of the budget's threads.
    class Task {
      public:
        Task() = default;
        // Returns once the task has run; rethrows what it threw. Call once.
        void Wait();

      private:
        friend class ThreadBudget;
        struct State;
        std::shared_ptr<State> state_;
    };

    // Threads set aside for up to a number of tasks before any of them starts, so that tasks that wait for each
    // other (a pipeline's stages) know how many threads they have before the first is committed to one. What the
    // crew does not start goes back to the budget with it.
    class Crew {
      public:
        Crew() = default;
        Crew(Crew&& other) noexcept;
        Crew& operator=(Crew&& other) noexcept;
        ~Crew();
        // The threads still set aside.
        int Count() const { return count_; }
        // Runs work on one of them, never starting a thread; with none left, throws why Ready got no more.
        Task Start(std::function<void()> work);

      private:
        friend class ThreadBudget;
        void Release();
        ThreadBudget* budget_ = nullptr;
        int count_ = 0;
        std::exception_ptr refused_; // what the starter threw, when it did
    };

    // Up to count threads: idle ones, then new ones, kept for later tasks; fewer when a thread cannot be started.
    Crew Ready(int count);

    // Runs work on one of the budget's threads: an idle one, or one started for it and kept for later tasks; throws
    // what the starter threw when neither is there, leaving nothing behind. The caller holds a claim for every task
    // it has running, and waits for each before the claim goes.
    Task Start(std::function<void()> work);

  private:
    struct Queued {
        std::function<void()> work;
        std::shared_ptr<Task::State> state;
    };
    void Work();

    const int cpus_;
    const ThreadStarter starter_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    int held_ = 0; // CPUs the claims hold
    int idle_ = 0; // threads waiting for a task that no Start or crew has counted on yet
    bool closing_ = false;
    std::deque<Queued> tasks_;
    std::vector<std::thread> threads_;
};

} // namespace orvo

#endif

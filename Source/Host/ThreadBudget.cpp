#include "ThreadBudget.h"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <utility>

namespace orvo {

struct ThreadBudget::Task::State {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    std::exception_ptr error;
};

ThreadBudget::ThreadBudget(int cpus) : cpus_(std::max(1, cpus)) {}

ThreadBudget::~ThreadBudget()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

int ThreadBudget::AvailableCpus()
{
    // The mask is sized for the machine's CPUs, which may be more than a fixed cpu_set_t holds.
    for (int size = 1024; size <= 1 << 18; size *= 4) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int result = sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) return std::max(1, count);
        if (errno != EINVAL) break;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ThreadBudget::Free() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cpus_ - held_;
}

ThreadBudget::Claim ThreadBudget::TakeFree(int wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = std::clamp(cpus_ - held_, 0, std::max(0, wanted));
    held_ += count;
    return Claim(this, count);
}

ThreadBudget::Claim ThreadBudget::Take(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    count = std::max(0, count);
    held_ += count;
    return Claim(this, count);
}

ThreadBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), count_(std::exchange(other.count_, 0))
{
}

ThreadBudget::Claim& ThreadBudget::Claim::operator=(Claim&& other) noexcept
{
    if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

ThreadBudget::Claim::~Claim()
{
    Release();
}

void ThreadBudget::Claim::Release()
{
    if (budget_ == nullptr) return;
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    budget_->held_ -= count_;
    budget_ = nullptr;
    count_ = 0;
}

ThreadBudget::Task ThreadBudget::Start(std::function<void()> work)
{
    Task task;
    task.state_ = std::make_shared<Task::State>();
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back({std::move(work), task.state_});
    if (idle_ > 0) {
        --idle_;
        queued_.notify_one();
    } else {
        threads_.emplace_back([this] { Work(); });
    }
    return task;
}

void ThreadBudget::Task::Wait()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ran.wait(lock, [this] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
}

void ThreadBudget::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        Queued task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            task.work();
        } catch (...) {
            error = std::current_exception();
        }
        task.work = nullptr; // what the task captured goes before its owner hears it ran
        // Counted idle before the task is seen to end, so that the next task a waiter starts finds this thread
        // instead of starting another.
        lock.lock();
        ++idle_;
        lock.unlock();
        {
            std::lock_guard<std::mutex> done(task.state->mutex);
            task.state->done = true;
            task.state->error = error;
        }
        task.state->ran.notify_all();
        lock.lock();
    }
}

} // namespace orvo

#include "ThreadBudget.h"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvo {

struct ThreadBudget::Task::State {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    std::exception_ptr error;
};

ThreadBudget::ThreadBudget(int cpus, ThreadStarter starter)
    : cpus_(std::max(1, cpus)),
      starter_(starter ? std::move(starter) : [](std::function<void()> body) { return std::thread(std::move(body)); })
{
}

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

void ThreadBudget::Claim::Keep(int count)
{
    if (budget_ == nullptr || count >= count_) return;
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    const int kept = std::max(0, count);
    budget_->held_ -= count_ - kept;
    count_ = kept;
}

void ThreadBudget::Claim::Release()
{
    if (budget_ == nullptr) return;
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    budget_->held_ -= count_;
    budget_ = nullptr;
    count_ = 0;
}

ThreadBudget::Crew ThreadBudget::Ready(int count)
{
    Crew crew;
    crew.budget_ = this;
    std::lock_guard<std::mutex> lock(mutex_);
    crew.count_ = std::clamp(idle_, 0, std::max(0, count));
    idle_ -= crew.count_;
    while (crew.count_ < count) {
        try {
            // Room first: a started thread must never be dropped joinable.
            if (threads_.size() == threads_.capacity()) threads_.reserve(2 * threads_.size() + 4);
            threads_.push_back(starter_([this] { Work(); }));
        } catch (...) {
            crew.refused_ = std::current_exception();
            break;
        }
        ++crew.count_;
    }
    return crew;
}

ThreadBudget::Task ThreadBudget::Start(std::function<void()> work)
{
    return Ready(1).Start(std::move(work));
}

ThreadBudget::Crew::Crew(Crew&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), count_(std::exchange(other.count_, 0)),
      refused_(std::move(other.refused_))
{
}

ThreadBudget::Crew& ThreadBudget::Crew::operator=(Crew&& other) noexcept
{
    if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        count_ = std::exchange(other.count_, 0);
        refused_ = std::move(other.refused_);
    }
    return *this;
}

ThreadBudget::Crew::~Crew()
{
    Release();
}

void ThreadBudget::Crew::Release()
{
    if (budget_ == nullptr) return;
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    budget_->idle_ += count_;
    budget_ = nullptr;
    count_ = 0;
}

ThreadBudget::Task ThreadBudget::Crew::Start(std::function<void()> work)
{
    if (count_ == 0) {
        if (refused_) std::rethrow_exception(refused_);
        throw std::logic_error("a crew started more tasks than it has threads");
    }
    Task task;
    task.state_ = std::make_shared<Task::State>();
    {
        std::lock_guard<std::mutex> lock(budget_->mutex_);
        budget_->tasks_.push_back({std::move(work), task.state_});
        --count_;
    }
    // Any waiting thread may take it: every queued task has one of the threads set aside behind it.
    budget_->queued_.notify_one();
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

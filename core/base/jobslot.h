// The one current background job of a kind, known by a key. A job holds `key`, `progress.stop`,
// `result_lock` (guarding its result and `ended`), `ended_cv` and `ended`.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kv {

template <class Key, class Job>
class JobSlot {
 public:
  std::shared_ptr<Job> current() const {
    std::lock_guard g(lock_);
    return job_;
  }

  // The job in the slot when its key is equal, else a new one that replaces it; the replaced job is
  // told to stop, since nothing reads its result any more. Compare, cancel and install go under one
  // hold so two starts of one key make one job; the caller starts a made job's work after it.
  // Second: whether this call made the job.
  std::pair<std::shared_ptr<Job>, bool> get_or_install(Key key) {
    std::lock_guard g(lock_);
    if (job_ && job_->key == key) return {job_, false};
    if (job_) job_->progress.stop.store(true);
    job_ = std::make_shared<Job>();
    job_->key = std::move(key);
    return {job_, true};
  }

  void clear() {
    std::lock_guard g(lock_);
    if (job_) job_->progress.stop.store(true);
    job_.reset();
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Job> job_;
};

// Runs `store` (which writes the result) and marks the job ended under one hold, then wakes waiters.
template <class Job, class Store>
void job_end(Job& job, Store&& store) {
  {
    std::lock_guard g(job.result_lock);
    store();
    job.ended = true;
  }
  job.ended_cv.notify_all();
}

template <class Job>
void job_wait_ended(Job& job) {
  std::unique_lock g(job.result_lock);
  job.ended_cv.wait(g, [&] { return job.ended; });
}

}  // namespace kv

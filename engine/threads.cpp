#include "engine/threads.h"

#include "model/fpcheck.h"

#include <xmmintrin.h>

#include <cfenv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace psi {

namespace {

constexpr unsigned kMxcsrControl = ~0x3Fu;  // all but the sticky flags

// One helper thread for the process, started on first use and then kept, so
// a choice costs no thread start.  The caller posts a job and works on the
// same chunks itself.  If the helper has not taken the job by the time the
// caller has done every chunk (its core busy with other work), the caller
// withdraws it instead of waiting for the helper to be scheduled.  One job at
// a time: a caller that finds the helper busy does its chunks alone.
class Helper {
public:
    // Null if no thread could be started.
    static Helper* instance()
    {
        static Helper* const helper = start();
        return helper;
    }

    bool post(HelperJob& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job_)
                return false;
            job_ = &job;
            taken_ = false;
        }
        wake_.notify_one();
        return true;
    }

    void finish(HelperJob& job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (job_ == &job && !taken_) {
            job_ = nullptr;
            return;
        }
        done_.wait(lock, [&] { return job_ != &job; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    HelperJob* job_ = nullptr;
    bool taken_ = false;

    // Never destroyed: the thread waits for work until the process ends.
    static Helper* start()
    {
        auto* helper = new Helper;
        try {
            std::thread([helper] { helper->serve(); }).detach();
        } catch (const std::system_error&) {
            delete helper;
            return nullptr;
        }
        return helper;
    }

    void serve()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return job_ && !taken_; });
            HelperJob* job = job_;
            taken_ = true;
            lock.unlock();
            LoadFpuControl(job->control);
            std::feclearexcept(FE_ALL_EXCEPT);
            job->run(job->loop);
            job->flags = std::fetestexcept(kTrappedFlags);
            lock.lock();
            job_ = nullptr;
            done_.notify_all();
        }
    }
};

} // namespace

FpuControl CurrentFpuControl()
{
    FpuControl c{};
    __asm__ volatile("fnstcw %0" : "=m"(c.x87));
    c.mxcsr = _mm_getcsr();
    return c;
}

void LoadFpuControl(const FpuControl& c)
{
    __asm__ volatile("fldcw %0" : : "m"(c.x87));
    _mm_setcsr(c.mxcsr & kMxcsrControl);
}

SelectionControl::SelectionControl(const FpuControl& then) : now_(CurrentFpuControl())
{
    restore_ = now_.x87 != then.x87 || (now_.mxcsr & kMxcsrControl) != (then.mxcsr & kMxcsrControl);
    if (restore_)
        LoadFpuControl(then);
}

SelectionControl::~SelectionControl()
{
    if (restore_)
        LoadFpuControl(now_);
}

bool PostToHelper(HelperJob& job)
{
    Helper* const h = Helper::instance();
    return h && h->post(job);
}

void FinishWithHelper(HelperJob& job) { Helper::instance()->finish(job); }

} // namespace psi

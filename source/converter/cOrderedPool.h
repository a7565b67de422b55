// Jobs done on a few threads and handed back in the order they were given, with a bounded
// number in flight: the caller takes the oldest before it gives more than that, so its memory
// stays bounded however far ahead of the threads it reads. While it waits for the oldest, the
// caller does jobs too: N - 1 helpers and the caller keep N threads busy, no more.
// With no helpers every job is done at once, in the caller's thread, when it is given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

template <typename tJob> class cOrderedPool
{
  public:
    // a_Work(job, thread) does one job; thread numbers go from 0 to a_Helpers - 1 for the
    // helpers and a_Helpers for the caller, so that each thread may keep buffers of its own.
    cOrderedPool(int a_Helpers, size_t a_MaxInFlight, std::function<void(tJob&, int)> a_Work)
        : m_Work(std::move(a_Work)), m_MaxInFlight(a_MaxInFlight < 1 ? 1 : a_MaxInFlight),
          m_Caller(a_Helpers < 0 ? 0 : a_Helpers)
    {
        for (int Thread = 0; Thread < a_Helpers; ++Thread)
        {
            m_Threads.emplace_back([this, Thread] { Serve(Thread); });
        }
    }
    // Jobs not yet started are dropped; the threads finish the ones they hold and end.
    ~cOrderedPool()
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_bEnding = true;
        }
        m_WorkReady.notify_all();
        for (std::thread& Thread : m_Threads)
        {
            Thread.join();
        }
    }
    cOrderedPool(const cOrderedPool&) = delete;
    cOrderedPool& operator=(const cOrderedPool&) = delete;

    // All the jobs it may hold are in flight: take the oldest before giving another.
    bool Full()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Slots.size() >= m_MaxInFlight;
    }

    // Queues a_Job (when not Full) and appends to a_Done, oldest first, the jobs at the front
    // that are done: one lock for both, as the caller gives a job for every chunk and takes
    // what is done. True when the pool is Full after.
    bool Give(std::unique_ptr<tJob> a_Job, std::vector<std::unique_ptr<tJob>>& a_Done)
    {
        if (m_Threads.empty())
        {
            m_Work(*a_Job, m_Caller);
            a_Done.push_back(std::move(a_Job));
            return false;
        }
        bool bWake = false;
        bool bFull = false;
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_Slots.push_back({std::move(a_Job), false});
            // Busy helpers take the next job on their own, and a wake-up is a system call that
            // on a loaded machine costs more than a chunk's walk: the caller wakes one helper
            // for more jobs queued than helpers busy, and only when no wake-up is on its way;
            // the helper woken passes it on (Serve), so that the walk is not held up.
            const size_t Busy = m_Threads.size() - static_cast<size_t>(m_Idle);
            bWake = (m_Idle > 0) && !m_bWaking && (m_Slots.size() - m_Started > Busy);
            m_bWaking = m_bWaking || bWake;
            while (!m_Slots.empty() && m_Slots.front().m_bDone)
            {
                a_Done.push_back(std::move(m_Slots.front().m_Job));
                m_Slots.pop_front();
                --m_Started;
            }
            bFull = (m_Slots.size() >= m_MaxInFlight);
        }
        if (bWake)
        {
            m_WorkReady.notify_one();
        }
        return bFull;
    }

    // The oldest job given, once it is done; with a_bWait false only when it is done already.
    // Null when no job is in flight (or, not waiting, when the oldest is not done). Waiting,
    // the caller does the jobs no helper has started.
    std::unique_ptr<tJob> TakeOldest(bool a_bWait)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        if (m_Slots.empty() || (!a_bWait && !m_Slots.front().m_bDone))
        {
            return nullptr;
        }
        while (!m_Slots.front().m_bDone)
        {
            if (m_Started < m_Slots.size())
            {
                Run(Lock, m_Slots[m_Started++], m_Caller);
                continue;
            }
            m_bCallerWaits = true;
            m_Done.wait(Lock);
            m_bCallerWaits = false;
        }
        std::unique_ptr<tJob> Job = std::move(m_Slots.front().m_Job);
        m_Slots.pop_front();
        --m_Started;
        return Job;
    }

  private:
    struct sSlot
    {
        std::unique_ptr<tJob> m_Job;
        bool m_bDone;
    };

    void Serve(int a_Thread)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        for (;;)
        {
            // Jobs start in the order given: the first m_Started slots have started.
            ++m_Idle;
            while (!m_bEnding && (m_Started >= m_Slots.size()))
            {
                m_WorkReady.wait(Lock);
                // Whoever wakes takes the wake-up on its way, work or not.
                m_bWaking = false;
            }
            --m_Idle;
            if (m_bEnding)
            {
                return;
            }
            sSlot& Slot = m_Slots[m_Started++];
            // More jobs waiting than this one: the next idle helper is woken from here.
            const bool bWakeAnother = (m_Idle > 0) && !m_bWaking && (m_Started < m_Slots.size());
            m_bWaking = m_bWaking || bWakeAnother;
            Run(Lock, Slot, a_Thread, bWakeAnother);
            if (m_bCallerWaits)
            {
                m_Done.notify_one();
            }
        }
    }

    // Does a_Slot's job outside the lock, which a_Lock holds before and after; with
    // a_bWakeAnother it first wakes an idle helper.
    void Run(std::unique_lock<std::mutex>& a_Lock, sSlot& a_Slot, int a_Thread,
             bool a_bWakeAnother = false)
    {
        tJob& Job = *a_Slot.m_Job;
        a_Lock.unlock();
        if (a_bWakeAnother)
        {
            m_WorkReady.notify_one();
        }
        m_Work(Job, a_Thread);
        a_Lock.lock();
        // A deque keeps its elements in place as the ends change: a_Slot is still this job's.
        a_Slot.m_bDone = true;
    }

    std::function<void(tJob&, int)> m_Work;
    size_t m_MaxInFlight;
    int m_Caller; // the caller's thread number
    std::mutex m_Mutex;
    std::condition_variable m_WorkReady;
    std::condition_variable m_Done;
    std::deque<sSlot> m_Slots; // in the order given; the front is the oldest
    size_t m_Started = 0;      // slots from the front that a thread has taken
    int m_Idle = 0;            // helpers waiting for work
    bool m_bWaking = false;    // a helper is being woken and has not woken yet
    bool m_bCallerWaits = false;
    bool m_bEnding = false;
    std::vector<std::thread> m_Threads;
};

// Work on a list of items on several threads, its results handed on in list order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace Support
{

// Runs a_Work(index) for every index below a_Count on a_Jobs threads and hands each result to
// a_Done(result, index) on the calling thread, in index order. A worker runs at most a few
// items ahead of a_Done, so few results are held at once.
template <typename tResult, typename tWork, typename tDone>
void RunInOrder(size_t a_Count, long a_Jobs, tWork a_Work, tDone a_Done)
{
    const size_t Ahead = 2 * static_cast<size_t>(a_Jobs);
    std::vector<tResult> Results(a_Count);
    std::vector<char> Done(a_Count, 0);
    std::mutex Mutex;
    std::condition_variable Changed;
    size_t Next = 0;
    size_t Handed = 0;

    auto Work = [&]()
    {
        for (;;)
        {
            size_t Index;
            {
                std::unique_lock<std::mutex> Lock(Mutex);
                Changed.wait(Lock, [&] { return (Next >= a_Count) || (Next < Handed + Ahead); });
                if (Next >= a_Count)
                {
                    return;
                }
                Index = Next++;
            }
            tResult Result = a_Work(Index);
            {
                std::lock_guard<std::mutex> Lock(Mutex);
                Results[Index] = std::move(Result);
                Done[Index] = 1;
            }
            Changed.notify_all();
        }
    };
    std::vector<std::thread> Workers;
    for (long Count = 0; Count < a_Jobs; ++Count)
    {
        Workers.emplace_back(Work);
    }
    while (Handed < a_Count)
    {
        tResult Result;
        {
            std::unique_lock<std::mutex> Lock(Mutex);
            Changed.wait(Lock, [&] { return Done[Handed] != 0; });
            Result = std::move(Results[Handed]);
        }
        a_Done(Result, Handed);
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Handed++;
        }
        Changed.notify_all();
    }
    for (std::thread& Worker : Workers)
    {
        Worker.join();
    }
}

} // namespace Support

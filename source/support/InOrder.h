// Work on several threads whose results are handed on in input order, for tools whose output
// must not depend on the number of jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Support
{

// Runs a_Work(Index) for every Index below a_Count on a_Jobs threads and hands each result to
// a_Done(Result, Index) on the calling thread, in order of Index. A worker runs at most
// 2 × a_Jobs items ahead of a_Done, so that few results are held at once.
template <typename tResult, typename tWork, typename tDone>
void RunInOrder(size_t a_Count, long a_Jobs, tWork a_Work, tDone a_Done)
{
    const size_t Jobs = (a_Jobs < 1) ? 1 : static_cast<size_t>(a_Jobs);
    const size_t Ahead = 2 * Jobs;
    std::vector<tResult> Results(a_Count);
    std::vector<char> Ready(a_Count, 0);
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
                Ready[Index] = 1;
            }
            Changed.notify_all();
        }
    };
    std::vector<std::thread> Workers;
    for (size_t Count = 0; Count < Jobs; ++Count)
    {
        Workers.emplace_back(Work);
    }
    while (Handed < a_Count)
    {
        tResult Result;
        {
            std::unique_lock<std::mutex> Lock(Mutex);
            Changed.wait(Lock, [&] { return Ready[Handed] != 0; });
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

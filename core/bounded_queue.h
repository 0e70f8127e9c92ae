// A bounded, thread-safe queue between the engine and its host. Put never blocks unless asked
// to wait for room; the notify hook lets the host schedule a drain on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nuvar {

template <typename T> class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity = 2000) : fCapacity(capacity) {}

    // Called after each successful put, on the putting thread.
    void SetNotify(std::function<void()> notify) {
        std::lock_guard lock(fMutex);
        fNotify = std::move(notify);
    }

    // False when the queue is full: the item is not queued.
    bool TryPut(T item) {
        std::function<void()> notify;
        {
            std::lock_guard lock(fMutex);
            if (fItems.size() >= fCapacity) return false;
            fItems.push_back(std::move(item));
            notify = fNotify;
        }
        fNotEmpty.notify_one();
        if (notify) notify();
        return true;
    }

    // Waits for room until `stop` says to give up; records must not be dropped.
    bool PutWait(T item, const std::function<bool()>& stop = {}) {
        std::function<void()> notify;
        {
            std::unique_lock lock(fMutex);
            while (fItems.size() >= fCapacity) {
                if (stop && stop()) return false;
                fNotFull.wait_for(lock, std::chrono::milliseconds(20));
            }
            fItems.push_back(std::move(item));
            notify = fNotify;
        }
        fNotEmpty.notify_one();
        if (notify) notify();
        return true;
    }

    std::optional<T> TryGet() {
        std::optional<T> out;
        {
            std::lock_guard lock(fMutex);
            if (fItems.empty()) return out;
            out.emplace(std::move(fItems.front()));
            fItems.pop_front();
        }
        fNotFull.notify_one();
        return out;
    }

    std::optional<T> GetWait(std::chrono::milliseconds limit) {
        std::optional<T> out;
        {
            std::unique_lock lock(fMutex);
            if (!fNotEmpty.wait_for(lock, limit, [&] { return !fItems.empty(); })) return out;
            out.emplace(std::move(fItems.front()));
            fItems.pop_front();
        }
        fNotFull.notify_one();
        return out;
    }

    size_t Count() const {
        std::lock_guard lock(fMutex);
        return fItems.size();
    }
    size_t Capacity() const { return fCapacity; }

private:
    const size_t fCapacity;
    mutable std::mutex fMutex;
    std::condition_variable fNotEmpty, fNotFull;
    std::deque<T> fItems;
    std::function<void()> fNotify;
};

} // namespace nuvar

#pragma once

#include <iostream>
#include <memory>
#include <mutex>

// One instance of T per process, made on the first Instance() call and shared from then on.
// T makes its constructor private and befriends Singleton<T>, so only Instance() can create it.
template<typename T>
class Singleton
{
public:
    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

    ~Singleton() { std::cout << "this is Singleton destruct" << std::endl; }

    static std::shared_ptr<T> Instance()
    {
        // Not std::call_once: with MinGW's posix threads it rests on pthread_once, which stays
        // locked when the creator throws, so the next call would wait forever instead of trying
        // again. A lock released on every path keeps that promise with every toolchain.
        const std::lock_guard<std::mutex> creating(instance_once);
        if (!shared_instance)
            shared_instance = std::shared_ptr<T>(new T); // a throw leaves it empty
        return shared_instance;
    }

protected:
    Singleton() = default;

    static inline std::shared_ptr<T> shared_instance;
    // Guards the one creation, and every read of shared_instance while it may be under way.
    static inline std::mutex instance_once;
};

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
        // A throwing constructor leaves the flag unset, so the next call tries again.
        std::call_once(instance_once, [] { shared_instance = std::shared_ptr<T>(new T); });
        return shared_instance;
    }

protected:
    Singleton() = default;

    static inline std::shared_ptr<T> shared_instance;
    static inline std::once_flag instance_once;
};

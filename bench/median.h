#pragma once

#include <QList>

#include <algorithm>

// The middle value of a sample (the upper of the two middle ones for an even count).
template<typename T>
T median(QList<T> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

// Waits for a condition that another thread makes true; bounded (10 s) so that a fault fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <thread>

template <class Pred>
bool eventually(Pred pred)
{
    for (int i = 0; i < 5000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

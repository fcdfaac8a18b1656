// Peak memory of the native programs, read as the Python side reads its own.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

// This process's own peak resident size (VmHWM), which unlike ru_maxrss
// never includes the parent's size at the fork.
inline long long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

#pragma once
// Small probes for checking results: how often a text says something, the
// permission bits a file ended up with, what a folder holds.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// How often needle stands in haystack, overlapping runs included.
inline size_t count_of(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

// The permission bits (07777) of path, following links; 0 when it is not there.
inline mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The names in dir, sorted. A folder that is not there throws, and so fails
// the test: "nothing left in it" must not pass when the folder itself went.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process counts as gone once it has exited, even while still a zombie
// waiting for its new parent (not us) to reap it.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// process_gone within about five seconds (a loaded machine may take a
// while to deliver the signals and reap).
inline bool wait_gone(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        if (process_gone(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#pragma once
// The data directory (VORNIX_DATA_DIR, else ".vornix" in the working directory),
// no-storage mode, directory creation and writing private binary files.
//
// Everything the program keeps there (history, memory, logs) is private to the
// user, so every folder created here is 0700 and every file 0600.

#include <cstddef>
#include <string>
#include <sys/types.h>

// The data directory path: VORNIX_DATA_DIR when set and non-empty, else ".vornix".
std::string data_dir_get_base();
// out = data directory + "/" + relative (or the data directory alone when relative is
// nullptr or empty); 0, or -1 when the result would not fit in 1024 bytes (out untouched).
int data_dir_build_path(std::string *out, const char *relative);
// Creates that folder under the data directory (parents included, 0700) and checks
// that it is a writable directory; 0, or -1 (errno set) with an ERROR log naming the
// path and cause.
int data_dir_ensure(const char *relative);
// Creates the path and its parents with the given mode; "already exists" is success.
// -1 (errno set) when the path is empty or over 1023 bytes, a component is not a
// directory, or mkdir fails.
int mkdir_recursive_path(const char *path, mode_t mode = 0700);
// 1 when VORNIX_NO_STORAGE is truthy, else 0.
int data_dir_is_no_storage_mode();
// Writes len bytes to path (file mode 0600, parent folders created 0700), replacing
// any previous content; 0, or -1 for no path, no data, or an open/write failure (logged).
int save_binary_file(const char *path, const void *data, size_t len);

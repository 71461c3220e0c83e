#pragma once
// The data directory (VORNIX_DATA_DIR, else ".vornix" in the working directory),
// no-storage mode, directory creation and writing private binary files; and,
// further down, the helpers the file tools use on the user's own files.
//
// Everything the program keeps there (history, memory, logs) is private to the
// user, so every folder created here is 0700 and every file 0600.

#include <sys/stat.h>
#include <cstddef>
#include <optional>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <string_view>
#include <sys/types.h>

// The data directory path: VORNIX_DATA_DIR when set and non-empty, else ".vornix".
std::string data_dir_get_base();
// out = data directory + "/" + relative (or the data directory alone when relative is
// nullptr or empty); 0, or -1 when the result would not fit in 1024 bytes (out untouched).
int data_dir_build_path(std::string *out, const char *relative);
// Creates that folder under the data directory (parents included, 0700) and checks
// that it is a writable directory; 0, or -1 (errno set) with an ERROR log naming the
// path and cause.
//
// The default data directory lies in the working directory, which may be a
// cloned repository, so ".vornix" and every folder below it must be a real
// directory owned by the user; below VORNIX_DATA_DIR (which the user chose, and
// which may itself be a link the user made) the same holds. Otherwise nothing
// is created through it: -1 with errno ELOOP (a symbolic link), EPERM (someone
// else's) or ENOTDIR, and one line on stderr naming the path and the reason.
int data_dir_ensure(const char *relative);
// As data_dir_ensure without creating anything: 0 when the folder exists and
// passes the same checks; -1 with errno ENOENT when something is missing (nothing
// said), or as data_dir_ensure for a refused folder.
int data_dir_check(const char *relative);
// out = the path of a file under the data directory (relative may hold folders),
// after data_dir_ensure of its folder and a check that the file, when it exists, is
// a regular file of the user's and not a symbolic link. 0, or -1 (errno set; a
// refusal is said on stderr as above). Every store that keeps a file in the data
// directory gets its path here.
int data_dir_file_path(std::string *out, const char *relative);
// Creates the path and its parents with the given mode; "already exists" is success.
// -1 (errno set) when the path is empty or over 1023 bytes, a component is not a
// directory, or mkdir fails.
int mkdir_recursive_path(const char *path, mode_t mode = 0700);
// 1 when VORNIX_NO_STORAGE is truthy, else 0.
int data_dir_is_no_storage_mode();
// Writes len bytes to path (file mode 0600, parent folders created 0700), replacing
// any previous content; 0, or -1 for no path, no data, or an open/write failure (logged).
int save_binary_file(const char *path, const void *data, size_t len);

// ---------------------------------------------------------------------------
// Files of the working tree, as the file tools read and change them. Unlike the
// data directory above, these belong to the user's project: new files and
// folders get the usual modes (0666 / 0777 less the umask) and an existing
// file keeps its own.


// The last component of a path (after the last '/'), or the whole text.
std::string_view path_base_name(std::string_view path);

// The whole file as bytes; nullopt (errno set) when it cannot be opened or read.
std::optional<std::string> read_file(const char *path);

// Replaces the file at path with text so that readers see either the old or
// the new content, never a part: the text goes to a temporary file beside the
// target (path + ".tmp.XXXXXXXX", created exclusively), is flushed and synced,
// then renamed over the target. Missing parent folders are created. An
// existing file keeps its permission bits and is written through its canonical
// path, so a symbolic link keeps pointing at the updated file; a dangling link
// gets its target created. 0, or -1 with errno set; on failure the temporary
// file is gone and the target untouched.
int write_file(const char *path, std::string_view text);
// How write_file_with differs from write_file.
struct WriteFileOptions {
    // The file ends with exactly these permission bits, whatever an existing
    // file had (settings files hold keys and must stay private).
    bool force_mode = false;
    mode_t mode = 0;
    // Missing parent folders are created; when false they are an error (ENOENT).
    bool make_parents = true;
};
int write_file_with(const char *path, std::string_view text, const WriteFileOptions &opts);

// Writes all of text to fd, going on after short writes and EINTR; 0, or -1
// with errno set (EIO when the descriptor accepts nothing).
int write_all(int fd, std::string_view text);

// The file a tool argument names: an absolute path as it is, a relative one
// joined to working_dir (or "." when that is empty or nullptr); canonical
// (realpath) when the file exists, else the joined text. nullopt for an empty
// path, a path holding a NUL byte, or one longer than 4095 bytes, which would
// otherwise name some other file once cut.
std::optional<std::string> resolve_path(std::string_view path, const char *working_dir);

// Looks at the first 8192 bytes: 1 when they hold a NUL byte, or more than 4
// control bytes (other than tab, CR, LF; DEL counts) that are also over 10
// percent of them; 0 for text and for an empty file; -1 when unreadable.
int is_binary_file(const char *path);

// A copy of bytes holding only tab, LF, CR, printable ASCII and well-formed
// UTF-8; every other byte becomes "\xNN" (lower-case hex). *replaced (when
// given) receives the number of bytes so escaped.
std::string sanitize_utf8_text(std::string_view bytes, size_t *replaced);

// text without a leading UTF-8 byte-order mark and with every CR LF turned
// into LF; a lone CR stays.
std::string normalize_line_endings(std::string_view text);
// A copy with every CR LF turned into LF when text holds a CR; nullopt when it
// holds none (the caller keeps its own text).
std::optional<std::string> strip_cr_for_match(std::string_view text);
// With has_crlf every LF not already after a CR becomes CR LF; with has_bom the
// byte-order mark EF BB BF is put in front.
std::string restore_line_endings(std::string_view text, bool has_crlf, bool has_bom);

// A temporary file removed by the destructor unless keep() was called (the
// rename has made it the target); errno survives the removal, so the caller
// can still report the error that made it give up.
class PendingTemp {
  public:
    PendingTemp() = default;
    PendingTemp(const PendingTemp &) = delete;
    PendingTemp &operator=(const PendingTemp &) = delete;
    ~PendingTemp() {
        if (path_.empty())
            return;
        int saved = errno;  // the caller reports the error that made us give up
        ::unlink(path_.c_str());
        errno = saved;
    }
    void set(std::string path) { path_ = std::move(path); }
    const std::string &path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    std::string path_;
};

// Why an existing entry (as lstat gave it) may not be written through, or
// nullptr: a symbolic link would take the writes wherever it points, and a
// file of another user's is not ours to change.
const char *file_entry_refusal(const struct stat &st);

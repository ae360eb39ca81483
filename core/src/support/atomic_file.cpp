// AtomicFile over POSIX calls: a temporary file made with mkostemps, fsync before the rename,
// the rename without replacement through renameat2 where the file system has it.
#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace norvex_core {

namespace {

constexpr size_t kBufferBytes = 1 << 16;
constexpr mode_t kPrivateFileMode = 0600;

[[noreturn]] void throw_errno(int err, const char* step) {
    throw std::system_error(err, std::generic_category(), step);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Gives `from` the name `to` unless `to` exists. renameat2 does it in one step; file systems
// without it get a hard link (which fails on an existing name) and, failing that, a check
// just before the rename.
int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    struct stat st {};
    if (::lstat(to, &st) == 0) return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandomChars = 6;  // the XXXXXX mkostemps fills

// True for a name mkostemps could have made from ".{name}.XXXXXX.tmp".
bool is_temp_of(std::string_view entry, std::string_view name) {
    const size_t prefix = 1 + name.size() + 1;
    if (entry.size() != prefix + kTempRandomChars + kTempSuffix.size()) return false;
    if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.')
        return false;
    if (entry.substr(prefix + kTempRandomChars) != kTempSuffix) return false;
    for (char c : entry.substr(prefix, kTempRandomChars)) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

void AtomicFile::remove_stale(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dir_fd = ::dirfd(dir);
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name(entry->d_name);
        if (!is_temp_of(entry_name, name)) continue;
        if (folder + "/" + std::string(entry_name) == temp_) continue;  // this writer's own
        // Opened without following a link; a writer still at work holds its lock.
        const int fd =
            ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        const bool candidate = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                               st.st_uid == ::geteuid() &&
                               now - st.st_mtime >= kStaleAfterSeconds &&
                               ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Removed while locked, so no writer can take it up in between.
        if (candidate && ::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed_stale_;
        ::close(fd);
    }
    ::closedir(dir);
}

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
    const std::string folder = folder_of(target_);
    const size_t slash = target_.rfind('/');
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // Hidden, and ending in .tmp, so a crash leaves an obvious leftover and never a file a
    // reader could take for the export.
    temp_ = folder + "/." + name + ".XXXXXX.tmp";
    fd_ = ::mkostemps(temp_.data(), 4, O_CLOEXEC);
    if (fd_ < 0) throw_errno(errno, "create");
    if (::fchmod(fd_, kPrivateFileMode) != 0) {
        const int err = errno;
        ::close(fd_);
        ::unlink(temp_.c_str());
        throw_errno(err, "chmod");
    }
    // Held until the file is closed: what marks it as in use to another writer's clean-up.
    // A file system without locks leaves it unmarked, and the age test still guards it.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    remove_stale(folder, name);
    buffer_.reserve(kBufferBytes);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) flush();
    if (bytes.size() >= kBufferBytes) {
        buffer_.assign(bytes);
        flush();
        return;
    }
    buffer_.append(bytes);
}

void AtomicFile::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write");
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

void AtomicFile::commit(bool replace) {
    flush();
    if (::fsync(fd_) != 0) throw_errno(errno, "sync");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno, "close");
    if (replace) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(errno, "rename");
    } else if (const int err = rename_no_replace(temp_.c_str(), target_.c_str()); err != 0) {
        throw_errno(err, "rename");
    }
    committed_ = true;
    // The new name is durable once the folder is synced. Some file systems cannot sync a
    // folder (EINVAL): the rename is then as durable as they make it.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw_errno(errno, "open folder");
    const int rc = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    if (rc != 0 && err != EINVAL) throw_errno(err, "sync folder");
}

}  // namespace norvex_core

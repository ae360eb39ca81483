// AtomicFile over POSIX calls: a temporary file made with mkostemps, fsync before the rename,
// the rename without replacement through renameat2 where the file system has it.
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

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

// A fault-injecting SQLite VFS for the tests: it wraps the process's default VFS, counts every
// xWrite and xSync on every file SQLite opens through it (database, journal, WAL), and makes
// the N-th of them, or every one from the N-th on, fail with SQLITE_IOERR, as a disk that
// reports an error or goes away would. Registered as the default VFS, so an engine opened
// without naming one uses it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace norvex_test::fault_vfs {

enum class Mode {
    Once,  // the N-th write or sync fails, later ones succeed (a transient fault)
    From,  // the N-th and every later one fail (the disk is gone)
};

struct State {
    sqlite3_vfs* real = nullptr;
    uint64_t count = 0;    // writes and syncs seen since the last arm()
    uint64_t fail_at = 0;  // 0: none fails
    Mode mode = Mode::Once;
};

inline State& state() {
    static State s;
    return s;
}

// Counts the operation; true when it is to fail.
inline bool fault() {
    State& s = state();
    ++s.count;
    if (s.fail_at == 0) return false;
    return s.mode == Mode::Once ? s.count == s.fail_at : s.count >= s.fail_at;
}

// Our file: the methods pointer SQLite reads first, then the real VFS's file.
struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

inline int x_close(sqlite3_file* f) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
inline int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xRead(r, buf, n, off);
}
inline int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    if (fault()) return SQLITE_IOERR_WRITE;
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xWrite(r, buf, n, off);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xTruncate(r, size);
}
inline int x_sync(sqlite3_file* f, int flags) {
    if (fault()) return SQLITE_IOERR_FSYNC;
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xSync(r, flags);
}
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xFileSize(r, size);
}
inline int x_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xLock(r, level);
}
inline int x_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xUnlock(r, level);
}
inline int x_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xCheckReservedLock(r, out);
}
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xFileControl(r, op, arg);
}
inline int x_sector_size(sqlite3_file* f) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xSectorSize(r);
}
inline int x_device_characteristics(sqlite3_file* f) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xDeviceCharacteristics(r);
}
inline int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xShmMap(r, page, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xShmLock(r, offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = as_file(f)->real();
    r->pMethods->xShmBarrier(r);
}
inline int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xShmUnmap(r, delete_flag);
}
inline int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xFetch(r, off, n, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    sqlite3_file* r = as_file(f)->real();
    return r->pMethods->xUnfetch(r, off, p);
}

inline const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = x_close,
    .xRead = x_read,
    .xWrite = x_write,
    .xTruncate = x_truncate,
    .xSync = x_sync,
    .xFileSize = x_file_size,
    .xLock = x_lock,
    .xUnlock = x_unlock,
    .xCheckReservedLock = x_check_reserved,
    .xFileControl = x_file_control,
    .xSectorSize = x_sector_size,
    .xDeviceCharacteristics = x_device_characteristics,
    .xShmMap = x_shm_map,
    .xShmLock = x_shm_lock,
    .xShmBarrier = x_shm_barrier,
    .xShmUnmap = x_shm_unmap,
    .xFetch = x_fetch,
    .xUnfetch = x_unfetch,
};

inline int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
    File* file = as_file(f);
    file->base.pMethods = nullptr;
    const int rc = real->xOpen(real, name, file->real(), flags, out_flags);
    // The real methods are version 3 (xShm*, xFetch) on every Unix build SQLite makes.
    if (file->real()->pMethods) file->base.pMethods = &kMethods;
    return rc;
}

// Registers the VFS as the default, once per process.
inline void install() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        state().real = real;
        sqlite3_vfs v = *real;
        v.zName = "norvex-fault";
        v.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        v.pAppData = real;
        v.xOpen = x_open;
        v.pNext = nullptr;
        return v;
    }();
    static const int registered = sqlite3_vfs_register(&vfs, 1);
    (void)registered;
}

// Starts counting again from 0; the N-th write or sync from now fails (never when n is 0).
inline void arm(uint64_t n, Mode mode) {
    state().count = 0;
    state().fail_at = n;
    state().mode = mode;
}

inline uint64_t count() { return state().count; }

}  // namespace norvex_test::fault_vfs

#include "tests/store/faultvfs.h"

#include <atomic>
#include <cstring>
#include <sqlite3.h>

namespace faultvfs {
namespace {

std::atomic<int> gFault{static_cast<int>(Fault::Eio)};
std::atomic<long> gFailAt{0}; // 0: never
std::atomic<long> gCalls{0};
std::atomic<bool> gFired{false};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}

enum class Call { Read, Write, Sync, Lock };

// True when this call is the one to fail.
bool failsNow(Call call) {
    const auto fault = static_cast<Fault>(gFault.load());
    if (fault == Fault::Enospc && call != Call::Write && call != Call::Sync)
        return false;
    const long n = ++gCalls;
    const long at = gFailAt.load();
    if (at == 0 || n != at)
        return false;
    gFired = true;
    return true;
}

int errorFor(Call call) {
    const bool full = static_cast<Fault>(gFault.load()) == Fault::Enospc;
    switch (call) {
    case Call::Read:
        return SQLITE_IOERR_READ;
    case Call::Write:
        return full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    case Call::Sync:
        return SQLITE_IOERR_FSYNC;
    case Call::Lock:
        return SQLITE_IOERR_LOCK;
    }
    return SQLITE_IOERR;
}

int xClose(sqlite3_file* f) {
    sqlite3_file* r = real(f);
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    return rc;
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    if (failsNow(Call::Read))
        return errorFor(Call::Read);
    return real(f)->pMethods->xRead(real(f), buf, amt, off);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    if (failsNow(Call::Write))
        return errorFor(Call::Write);
    return real(f)->pMethods->xWrite(real(f), buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    if (failsNow(Call::Sync))
        return errorFor(Call::Sync);
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
    if (failsNow(Call::Lock))
        return errorFor(Call::Lock);
    return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int del) {
    return real(f)->pMethods->xShmUnmap(real(f), del);
}
int xFetch(sqlite3_file*, sqlite3_int64, int, void** pp) {
    // No memory map: every page goes through xRead, where faults are.
    *pp = nullptr;
    return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->real->pMethods = nullptr;
    const int rc = gReal->xOpen(gReal, name, file->real, flags, outFlags);
    file->base.pMethods = file->real->pMethods ? &gMethods : nullptr;
    return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return gReal->xDelete(gReal, name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return gReal->xAccess(gReal, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return gReal->xFullPathname(gReal, name, n, out);
}

} // namespace

void install() {
    if (gReal)
        return;
    gReal = sqlite3_vfs_find("unix");
    gMethods = {3,
                xClose,
                xRead,
                xWrite,
                xTruncate,
                xSync,
                xFileSize,
                xLock,
                xUnlock,
                xCheckReservedLock,
                xFileControl,
                xSectorSize,
                xDeviceCharacteristics,
                xShmMap,
                xShmLock,
                xShmBarrier,
                xShmUnmap,
                xFetch,
                xUnfetch};
    std::memcpy(&gVfs, gReal, sizeof gVfs);
    gVfs.zName = "faulty";
    gVfs.szOsFile = static_cast<int>(sizeof(File)) + gReal->szOsFile;
    gVfs.pNext = nullptr;
    gVfs.xOpen = xOpen;
    gVfs.xDelete = xDelete;
    gVfs.xAccess = xAccess;
    gVfs.xFullPathname = xFullPathname;
    sqlite3_vfs_register(&gVfs, 0);
    // The cipher above it, as the process's default: files are written as always.
    sqlite3mc_vfs_create("faulty", 1);
}

void arm(Fault fault, long n) {
    gFault = static_cast<int>(fault);
    gCalls = 0;
    gFired = false;
    gFailAt = n;
}

void disarm() {
    gFailAt = 0;
    gCalls = 0;
}

long calls() {
    return gCalls.load();
}

bool fired() {
    return gFired.load();
}

} // namespace faultvfs

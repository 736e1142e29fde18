// A file system whose reads fail on demand: the default VFS wrapped so that,
// while armed, every read of a database or log file answers a chosen code
// (an I/O error of a network home, memory running out). Connections opened
// while it is installed use it.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstring>

namespace kavren::testing {

class FailingReads {
 public:
  FailingReads() {
    if (real() == nullptr) real() = sqlite3_vfs_find(nullptr);
    vfs() = *real();
    vfs().zName = "failing-reads";
    vfs().szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
    vfs().xOpen = &open;
    sqlite3_vfs_register(&vfs(), 1);
  }
  // Connections opened meanwhile may outlive this: they keep the wrapper,
  // which reads as usual from now on.
  ~FailingReads() {
    code() = SQLITE_OK;
    sqlite3_vfs_unregister(&vfs());
    sqlite3_vfs_register(real(), 1);
  }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;

  // Every read from now on at `from` bytes into a file or beyond answers
  // `rc`; SQLITE_OK reads again.
  void arm(int rc, sqlite3_int64 from = 0) {
    first() = from;
    code() = rc;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* inner;
  };

  static sqlite3_vfs& vfs() {
    static sqlite3_vfs wrapper{};
    return wrapper;
  }
  static sqlite3_vfs*& real() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static std::atomic<int>& code() {
    static std::atomic<int> rc{SQLITE_OK};
    return rc;
  }
  static std::atomic<sqlite3_int64>& first() {
    static std::atomic<sqlite3_int64> at{0};
    return at;
  }
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    std::memset(file, 0, sizeof(File));
    file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = real()->xOpen(real(), name, file->inner, flags, out_flags);
    if (file->inner->pMethods == nullptr) return rc;
    file->base.pMethods = methods(file->inner->pMethods);
    return rc;
  }

  // The inner file's methods, reads replaced; one table for all files.
  static const sqlite3_io_methods* methods(const sqlite3_io_methods* of) {
    static sqlite3_io_methods table = [of] {
      sqlite3_io_methods m{};
      m.iVersion = of->iVersion;
      m.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
      m.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
        if (const int rc = code().load(); rc != SQLITE_OK && at >= first().load()) return rc;
        return inner(f)->pMethods->xRead(inner(f), buf, n, at);
      };
      m.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        return inner(f)->pMethods->xWrite(inner(f), buf, n, at);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); };
      m.xSync = [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); };
      m.xLock = [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); };
      m.xUnlock = [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return inner(f)->pMethods->xFileControl(inner(f), op, arg);
      };
      m.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); };
      m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
      };
      m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
      };
      m.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
      m.xShmUnmap = [](sqlite3_file* f, int del) { return inner(f)->pMethods->xShmUnmap(inner(f), del); };
      // No memory-mapped reads: every page goes through xRead.
      m.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
      };
      m.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
      return m;
    }();
    return &table;
  }
};

}  // namespace kavren::testing

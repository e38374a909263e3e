#pragma once

// A test VFS: a thin shim over the default one, under the cipher, that fails the Nth
// read, write, sync or lock call of the process with an I/O error (EIO) or the Nth
// write or sync with a full disk (ENOSPC), as a failing disk would. Installed once as
// the process's default; counts every such call, failing nothing until armed.
namespace faultvfs {

enum class Fault {
    Eio,    // the Nth read, write, sync or lock fails with SQLITE_IOERR_*
    Enospc, // the Nth write or sync fails: SQLITE_FULL, or SQLITE_IOERR_FSYNC
};

void install();
// Counts afresh; the Nth call (from 1) of the kind fails, once.
void arm(Fault fault, long n);
// Counts afresh; nothing fails.
void disarm();
// Calls of the armed kind counted since arm() or disarm().
long calls();
bool fired();

} // namespace faultvfs

#pragma once

#include <QString>

// A process-lifetime lock on a name, seen by every process of the user and by every
// other NamedMutex object of this process. The first object on a name holds it;
// later ones report existedBefore() and hold nothing. The lock ends when its holder
// is destroyed or its process dies, so a crash never leaves a stale lock.
class NamedMutex {
public:
    // The name is Unicode text: byte strings in the program are in more than one
    // encoding, and the same name in another one would silently name another lock.
    // Throws XException (module "win_api") when the lock file cannot be created.
    explicit NamedMutex(const QString& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool existedBefore() const { return existedBefore_; }
    // Gives the name up early; the destructor does it otherwise.
    void release();

private:
    int fd_ = -1;
    bool existedBefore_ = false;
};

// Whether some process or object holds the name. Holds nothing afterwards.
bool isNamedMutexPresent(const QString& name);

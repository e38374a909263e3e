#include "app/startupcheck.h"

#include "base/textcodec.h"
#include "platform/sysinfo/system_info.h"
#include "store/messagestore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>

StartupCheck::StartupCheck(std::string databasePath, QByteArray key, QObject* parent)
    : QObject(parent), databasePath_(std::move(databasePath)), key_(std::move(key)) {
    // SQLite names the file by the file system's bytes; the path here is narrow text.
    const QFileInfo ours(textcodec::fromNarrow(databasePath_));
    SQLiteWrapper::setDamageHandler([this, ours](const std::string& fileName) {
        if (QFileInfo(QFile::decodeName(QByteArray::fromStdString(fileName))) == ours)
            damageMet();
    });
}

StartupCheck::~StartupCheck() {
    SQLiteWrapper::setDamageHandler(nullptr);
    abandon();
}

void StartupCheck::abandon() {
    abandon_ = true;
    joinWorker();
}

DatabaseCheck StartupCheck::open(bool trusted) {
    damageMet_ = false;
    MessageStore(databasePath_, key_).CreateTables();
    DatabaseCheck check;
    if (damageMet_.exchange(false)) {
        check = databaserecovery::setAsideIfDamaged(databasePath_, key_);
        if (check.outcome == DatabaseCheck::SetAside)
            knownGeneration_ = ++generation_;
        MessageStore(databasePath_, key_).CreateTables();
        unjudged_ =
            check.outcome == DatabaseCheck::Unchecked || check.outcome == DatabaseCheck::NotMoved;
        trusted = true;
    }
    checkOwed_ = !trusted;
    return check;
}

void StartupCheck::runOwedCheck() {
    if (!checkOwed_)
        return;
    checkOwed_ = false;
    startCheck();
}

// Any thread: the operation that met the damage is in the middle of its own work.
void StartupCheck::damageMet() {
    if (damageMet_.exchange(true))
        return;
    QMetaObject::invokeMethod(this, &StartupCheck::onDamageMet, Qt::QueuedConnection);
}

void StartupCheck::onDamageMet() {
    // A check under way, or one owed, judges the file anyway.
    if (checking_ || checkOwed_ || !damageMet_)
        return;
    startCheck();
}

void StartupCheck::startCheck() {
    if (abandon_)
        return;
    joinWorker();
    checking_ = true;
    damageMet_ = false;
    {
        const std::lock_guard<std::mutex> lock(gateMutex_);
        gateClosed_ = true;
    }
    worker_ = std::thread([this] {
        // A write under way ends first; none starts until the new file has its tables.
        {
            std::unique_lock<std::mutex> lock(gateMutex_);
            gateChanged_.wait(lock, [this] { return writersInside_ == 0; });
        }
        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(
            databasePath_, key_, QDateTime::currentDateTime(), &abandon_);
        if (check.outcome == DatabaseCheck::SetAside) {
            ++generation_;
            MessageStore(databasePath_, key_).CreateTables();
        }
        {
            const std::lock_guard<std::mutex> lock(gateMutex_);
            gateClosed_ = false;
        }
        gateChanged_.notify_all();
        QMetaObject::invokeMethod(
            this, [this, check] { finishCheck(check); }, Qt::QueuedConnection);
    });
}

void StartupCheck::finishCheck(const DatabaseCheck& check) {
    joinWorker();
    // The check's page cache went back to its thread's heap, not to the system.
    platform::releaseFreedMemory();
    knownGeneration_ = generation_;
    unjudged_ =
        check.outcome == DatabaseCheck::Unchecked || check.outcome == DatabaseCheck::NotMoved;
    checking_ = false;
    Q_EMIT sigChecked(check);
    runDeferred();
    // Damage met while this check ran, in a file it found sound or set aside: the
    // new file is judged again.
    if (damageMet_)
        startCheck();
}

bool StartupCheck::whenChecked(const std::string& key, std::function<void()> action) {
    if (!checking_) {
        action();
        return true;
    }
    const auto same = std::find_if(deferred_.begin(), deferred_.end(),
                                   [&](const auto& entry) { return entry.first == key; });
    if (same != deferred_.end())
        same->second = std::move(action);
    else
        deferred_.emplace_back(key, std::move(action));
    return false;
}

void StartupCheck::runDeferred() {
    const auto deferred = std::exchange(deferred_, {});
    for (const auto& [key, action] : deferred)
        action();
}

void StartupCheck::joinWorker() {
    if (worker_.joinable())
        worker_.join();
}

StartupCheck::FileUse::FileUse(StartupCheck& check) : check_(check) {
    std::unique_lock<std::mutex> lock(check_.gateMutex_);
    check_.gateChanged_.wait(lock, [this] { return !check_.gateClosed_; });
    ++check_.writersInside_;
}

StartupCheck::FileUse::~FileUse() {
    {
        const std::lock_guard<std::mutex> lock(check_.gateMutex_);
        --check_.writersInside_;
    }
    check_.gateChanged_.notify_all();
}

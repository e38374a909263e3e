#include "platform/desktop/keychainstore.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace keychainstore {
namespace {

using secretstore::Answer;
using secretstore::Result;

// The user may take a while at an unlock prompt; a store that never answers must not
// hold the start for ever.
constexpr int kAnswerWaitMs = 120000;

// Runs the job to its end; false when it gave no answer in time.
bool runJob(QKeychain::Job& job) {
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kAnswerWaitMs, &loop, &QEventLoop::quit);
    job.setAutoDelete(false);
    job.start();
    if (!finished)
        loop.exec();
    return finished;
}

Result resultOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return Result::Found;
    case QKeychain::EntryNotFound:
        return Result::NotFound;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return Result::Refused;
    default:
        return Result::Unavailable;
    }
}

} // namespace

Answer read(const QString& service, const QString& name) {
    QKeychain::ReadPasswordJob job(service);
    job.setKey(name);
    Answer answer;
    if (!runJob(job)) {
        answer.result = Result::Refused;
        return answer;
    }
    answer.result = resultOf(job.error());
    if (answer.result == Result::Found)
        answer.secret = job.textData();
    return answer;
}

bool write(const QString& service, const QString& name, const QString& secret) {
    QKeychain::WritePasswordJob job(service);
    job.setKey(name);
    job.setTextData(secret);
    return runJob(job) && job.error() == QKeychain::NoError;
}

} // namespace keychainstore

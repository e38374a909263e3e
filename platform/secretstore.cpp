/*
 * Runs the secret host as a separate process for each call, passing the operation, service and
 * name as arguments. read maps the host's exit code to a Result and takes the secret from its
 * standard output. write passes the secret on standard input and succeeds only on exit code 0.
 */
#include "platform/secretstore.h"

#include "platform/helperprocess.h"

#include <QProcess>

namespace secretstore {
namespace {

// Longer than the host waits for the store itself (an unlock prompt included).
constexpr int kHostWaitMs = 130000;

QString hostPath() {
    return QString::fromStdString(
        platform::helperProgram("zeln_secrethost", ZELN_SECRETHOST_INSTALLED));
}

} // namespace

Answer read(const QString& service, const QString& name) {
    Answer answer;
    const QString host = hostPath();
    if (host.isEmpty())
        return answer;
    QProcess process;
    process.start(host, {QStringLiteral("read"), service, name});
    // A timeout or crash counts as Refused. kill followed by a wait reaps the host.
    if (!process.waitForFinished(kHostWaitMs) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        answer.result = Result::Refused;
        return answer;
    }
    // An exit code outside these three, such as 30, leaves the default Unavailable.
    for (Result result : {Result::Found, Result::NotFound, Result::Refused}) {
        if (process.exitCode() == exitCodeOf(result))
            answer.result = result;
    }
    if (answer.result == Result::Found)
        answer.secret = QString::fromUtf8(process.readAllStandardOutput().trimmed());
    return answer;
}

bool write(const QString& service, const QString& name, const QString& secret) {
    const QString host = hostPath();
    if (host.isEmpty())
        return false;
    QProcess process;
    process.start(host, {QStringLiteral("write"), service, name});
    // Standard input keeps the secret off the command line, which other processes can read.
    // Closing the channel ends its input.
    process.write(secret.toUtf8());
    process.closeWriteChannel();
    return process.waitForFinished(kHostWaitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace secretstore

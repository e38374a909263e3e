// zeln_secrethost read SERVICE NAME: the secret on standard output, exit code by
// secretstore::exitCodeOf. zeln_secrethost write SERVICE NAME: the secret from standard
// input; exit 0 when the store took it. The client's one way to its secret store.
#include "platform/desktop/keychainstore.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    if (args[1] == QLatin1String("read")) {
        const secretstore::Answer answer = keychainstore::read(args[2], args[3]);
        if (answer.result == secretstore::Result::Found)
            std::fputs(answer.secret.toUtf8().constData(), stdout);
        return secretstore::exitCodeOf(answer.result);
    }
    if (args[1] == QLatin1String("write")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return 1;
        return keychainstore::write(args[2], args[3], QString::fromUtf8(in.readAll().trimmed()))
                   ? 0
                   : 1;
    }
    return 2;
}

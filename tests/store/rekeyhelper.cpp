// A start's choice of the database key, to be killed midway: zeln_rekeyhelper PATH
// STORE_FILE. STORE_FILE stands for the secret store (the key in hex; missing: an empty
// store that takes a key). Prints "ready" just before it begins.
#include "store/databasekey.h"

#include <QFile>
#include <QSaveFile>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const QString storeFile = QString::fromLocal8Bit(argv[2]);
    databasekey::Keeper keeper;
    keeper.read = [&] {
        databasekey::Secret secret;
        QFile file(storeFile);
        secret.state = file.open(QIODevice::ReadOnly) ? databasekey::Secret::Found
                                                      : databasekey::Secret::Missing;
        secret.key = QByteArray::fromHex(file.readAll());
        return secret;
    };
    keeper.write = [&](const QByteArray& key) {
        QSaveFile file(storeFile);
        return file.open(QIODevice::WriteOnly) && file.write(key.toHex()) > 0 && file.commit();
    };
    std::puts("ready");
    std::fflush(stdout);
    return databasekey::choose(
               argv[1],
               QByteArray::fromHex("51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc368cbee"),
               keeper)
                   .own
               ? 0
               : 1;
}

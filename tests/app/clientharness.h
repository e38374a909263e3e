#pragma once

// What the end-to-end tests share: the real client (zeln_msg) run as a child process in
// a home of its own, against the push-service simulator and SoftHSM2 tokens standing for
// keys; commands handed to it as other programs hand them; and what the simulator
// recorded and the database holds afterwards, read back.
// Also what nearly every such test needs besides: the store to look into, the test
// macros and signals to end the client with.
#include "store/messagestore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <memory>

class ClientHarness {
public:
    static constexpr int kWaitMs = 60000;

    ClientHarness();
    ~ClientHarness();
    ClientHarness(const ClientHarness&) = delete;
    ClientHarness& operator=(const ClientHarness&) = delete;

    SoftHsmFixture& hsm() { return *hsm_; }
    pushsimtest::PushSim& sim() { return *sim_; }
    const pushsimtest::PushSim& sim() const { return *sim_; }

    QString home() const;
    std::string dbPath() const;
    QByteArray logText() const { return hsm_->logText(); }

    // --- what the simulator serves ------------------------------------------------

    // Messages addressed to trustId ("0": public), each with privateBytes of private
    // content, as one "trust id": [...] part of the simulator's book.
    static QByteArray messagesOf(const char* trustId, const QByteArrayList& ids,
                                 int privateBytes = 8);
    static QByteArrayList numberedIds(const char* prefix, int count);
    // The simulator's book: the given parts as one JSON object.
    bool serve(const QByteArrayList& parts);
    // The book as it stands, also a document that is no JSON at all.
    bool serveDocument(const QByteArray& document);

    // --- the simulator and the client's settings ----------------------------------

    // A simulator on a free port with these options; the client's settings point at it.
    bool startSim(const QStringList& options = {});
    // A simulator at this port; its record goes on over restarts.
    bool startSimAt(quint16 port, const QStringList& options = {});
    // The simulator again at the same address, with these options.
    bool restartSim(const QStringList& options = {});
    QString simError() const;
    // Writes the client's settings with this endpoint and reloads them here.
    bool configure(const QString& endpoint);
    // A setting the next configure() writes besides the endpoint (pkcs11_module,
    // request_time, ...).
    void setSetting(const QByteArray& key, const QByteArray& value);
    // An endpoint where nothing listens.
    static QString closedEndpoint();
    void recordCert(const char* trustId);

    // --- the client ---------------------------------------------------------------

    using ChildSetup = std::function<void()>;
    // A variable of the client's environment besides the harness's own.
    void setClientEnv(const QString& name, const QString& value);
    // Clients started from now on keep their standard error for readAllStandardError().
    void keepClientStderr() { stderrKept_ = true; }
    std::unique_ptr<QProcess> startClient(const QStringList& args, ChildSetup setup = {});
    // Hands one numbered command to the running client, as other programs do.
    bool post(int number, int lParam = -1);
    // Waits until the client's GUI thread takes a command that changes nothing: the
    // reaction it was busy with has ended.
    bool waitUntilIdle();
    // Ends a running client the way a logout does; true when it left cleanly.
    static bool terminate(QProcess& client);
    // A start that ends by itself: true when it ended normally with this exit code.
    static bool endsWith(QProcess& client, int exitCode);
    bool waitForLog(const QByteArray& text, int timeoutMs = kWaitMs);

    // --- what the simulator recorded ----------------------------------------------

    // The records of this operation (all when null), in the order taken.
    QList<QJsonObject> records(const char* operation = nullptr) const;
    QStringList documents(const char* operation) const;
    int calls(const char* operation) const;
    int queries() const { return calls("queryMessage"); }
    bool anyDocumentHas(const char* operation, const QString& text) const;
    // How often the simulator took (answered as asked) a call of this operation
    // whose document matches pattern, per first capture.
    QMap<QString, int> taken(const char* operation, const QString& pattern) const;
    // The message ids of answers that reached the client as written.
    QStringList served() const;
    // Receipts (status 2) the simulator recorded, per message id.
    QMap<QByteArray, int> acknowledged() const;
    // Waits until every served message has been acknowledged at least once.
    bool waitForReceipts(const QByteArrayList& served, int timeoutMs = kWaitMs);

    // --- what the database holds --------------------------------------------------

    // Rows per message id, read in one query.
    QMap<QByteArray, int> storedRows();
    // The first column of the first row of a query that counts; -1 when it fails.
    std::int64_t count(const char* sql);
    void exec(const char* sql);
    // The bar of every fault scenario, once the fault has cleared and a fetch has run:
    // each served message stored once and acknowledged once, nothing else
    // acknowledged. Empty when met, else what is wrong.
    QString checkDelivered(const QByteArrayList& served);

private:
    QProcessEnvironment clientEnvironment() const;

    std::unique_ptr<SoftHsmFixture> hsm_;
    QTemporaryDir runtime_;
    QTemporaryDir data_;
    std::unique_ptr<pushsimtest::PushSim> sim_;
    QString messagesFile_;
    QList<std::pair<QByteArray, QByteArray>> settings_;
    QMap<QString, QString> clientEnv_;
    bool stderrKept_ = false;
};

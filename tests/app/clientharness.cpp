/*
 * Drives the real client as a child process against the push simulator and a SoftHSM token. The
 * constructor sets up temporary runtime and data directories and the default settings. configure()
 * writes those settings as the client's ini file and reloads AppConfig in this process.
 * startClient() and post() launch the client binary with the environment built by
 * clientEnvironment(), and the remaining helpers read back the simulator's JSON records and the
 * client's database. restartSim() needs an earlier startSim() or startSimAt(), and record queries
 * return nothing until a simulator exists.
 */
#include "clientharness.h"

#include "config/appconfig.h"
#include "store/messagestore.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <csignal>

namespace {

// A record without the field yields an empty string.
QString operationOf(const QJsonObject& record) {
    return record.value(QStringLiteral("operation")).toString();
}

QString documentOf(const QJsonObject& record) {
    return record.value(QStringLiteral("document")).toString();
}

} // namespace

// Members are built in declaration order, so data_ exists before messagesFile_ takes a path inside
// it.
ClientHarness::ClientHarness()
    : hsm_(std::make_unique<SoftHsmFixture>()),
      messagesFile_(data_.filePath(QStringLiteral("messages.json"))),
      settings_{{"pkcs11_module", SoftHsmFixture::kModule},
                {"client_id", "C1"},
                // A day: the first periodic fetch comes at a random point of the first
                // interval, and none is to come unasked within a test.
                {"request_time", "86400"}} {
    // For the commands this process hands over itself.
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
}

// Resetting here destroys the simulator and the token fixture while both temporary directories
// still exist. Left to the implicit order, hsm_ would go last, after the directories were removed.
ClientHarness::~ClientHarness() {
    sim_.reset();
    hsm_.reset();
}

QString ClientHarness::home() const {
    return QString::fromLocal8Bit(qgetenv("ZELN_HOME"));
}

std::string ClientHarness::dbPath() const {
    return (home() + QStringLiteral("/zeln_msg.db3")).toStdString();
}

// Ids and trustId are pasted in verbatim, so they must hold no quote or backslash for the JSON to
// stay valid. For example, messagesOf("T1", {"a","b"}) gives "T1": [{...a...},{...b...}], each
// with private text "xxxxxxxx" at the default 8 bytes.
QByteArray ClientHarness::messagesOf(const char* trustId, const QByteArrayList& ids,
                                     int privateBytes) {
    QByteArray items;
    const QByteArray privateText(privateBytes, 'x');
    for (const QByteArray& id : ids) {
        // The comma goes only between items, so an empty id list gives "T1": [].
        if (!items.isEmpty())
            items += ',';
        items += R"({ "id": ")" + id +
                 R"(", "category": 2, "title": "证书到期提醒", "public": "公开内容",
                    "private": ")" +
                 privateText + R"(", "pubDate": "20141029153005", "expDate": "20301029153005" })";
    }
    return "\"" + QByteArray(trustId) + "\": [" + items + "]";
}

// For example, numberedIds("C0-", 3) gives C0-0, C0-1 and C0-2.
QByteArrayList ClientHarness::numberedIds(const char* prefix, int count) {
    QByteArrayList ids;
    for (int i = 0; i < count; ++i)
        ids << QByteArray(prefix) + QByteArray::number(i);
    return ids;
}

// serve({}) writes an empty object.
bool ClientHarness::serve(const QByteArrayList& parts) {
    return serveDocument("{ " + parts.join(", ") + " }");
}

// Truncate replaces the previous book entirely. A short write counts as failure, and the file is
// closed when QFile goes out of scope.
bool ClientHarness::serveDocument(const QByteArray& document) {
    QFile file(messagesFile_);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(document) == document.size();
}

// Any earlier simulator and its records are discarded. The client's ini is rewritten to the new
// URL, and both steps must succeed.
bool ClientHarness::startSim(const QStringList& options) {
    sim_ = std::make_unique<pushsimtest::PushSim>();
    return sim_->start(QStringList{QStringLiteral("--messages"), messagesFile_} + options) &&
           configure(sim_->url());
}

// An existing simulator object is reused so its records carry over. configure() is not called
// because the ini already names this port.
bool ClientHarness::startSimAt(quint16 port, const QStringList& options) {
    if (!sim_)
        sim_ = std::make_unique<pushsimtest::PushSim>();
    return sim_->start(QStringList{QStringLiteral("--port"), QString::number(port),
                                   QStringLiteral("--messages"), messagesFile_} +
                       options);
}

// The port is read before stop(), since it is the one the ini points at.
bool ClientHarness::restartSim(const QStringList& options) {
    const auto port = static_cast<quint16>(QUrl(sim_->url()).port());
    sim_->stop();
    return startSimAt(port, options);
}

QString ClientHarness::simError() const {
    return sim_ ? sim_->error() : QStringLiteral("no simulator");
}

// The endpoint is written first, then the settings in insertion order. AppConfig is reloaded even
// when the write fell short, but the result reports the write.
bool ClientHarness::configure(const QString& endpoint) {
    QFile ini(home() + QStringLiteral("/zeln_msg.ini"));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray text = "[main]\nendpoint=" + endpoint.toUtf8() + '\n';
    for (const auto& [key, value] : settings_)
        text += key + '=' + value + '\n';
    const bool written = ini.write(text) == text.size();
    ini.close();
    AppConfig::instance().load();
    return written;
}

// An existing key is changed in place and keeps its position in the file; a new key goes last.
void ClientHarness::setSetting(const QByteArray& key, const QByteArray& value) {
    for (auto& setting : settings_) {
        if (setting.first == key) {
            setting.second = value;
            return;
        }
    }
    settings_.append({key, value});
}

QString ClientHarness::closedEndpoint() {
    return QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov")
        .arg(pushsimtest::closedPort());
}

// CreateTables() first, so this works on a home with no database yet.
void ClientHarness::recordCert(const char* trustId) {
    MessageStore store(dbPath(), MessageStore::configuredKey());
    store.CreateTables();
    auto cert = std::make_shared<Cert>();
    cert->sCn = "持有人";
    cert->sTrustId = trustId;
    store.InsertCert(cert);
}

void ClientHarness::setClientEnv(const QString& name, const QString& value) {
    clientEnv_.insert(name, value);
}

// The modifier, if any, runs in the child before the client binary is executed. The return value
// of waitForStarted() is not checked.
std::unique_ptr<QProcess> ClientHarness::startClient(const QStringList& args, ChildSetup setup) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(clientEnvironment());
    // Its complaints go to the test's output unless a test reads them.
    p->setProcessChannelMode(stderrKept_ ? QProcess::SeparateChannels
                                         : QProcess::ForwardedErrorChannel);
    if (setup)
        p->setChildProcessModifier(setup);
    p->start(QStringLiteral(ZELN_MSG_PATH), args);
    p->waitForStarted();
    return p;
}

// A second instance of the client binary delivers the command. A negative lParam leaves the
// argument out, and success means that instance exited normally with code 0 within kWaitMs.
bool ClientHarness::post(int number, int lParam) {
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    QStringList args{QStringLiteral("--post"), QString::number(number)};
    if (lParam >= 0)
        args << QString::number(lParam);
    p.start(QStringLiteral(ZELN_MSG_PATH), args);
    return endsWith(p, 0);
}

// Retries until one post succeeds or kWaitMs passes. Each attempt may itself wait up to kWaitMs.
bool ClientHarness::waitUntilIdle() {
    return QTest::qWaitFor([&] { return post(1232, 2); }, kWaitMs);
}

bool ClientHarness::terminate(QProcess& client) {
    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
    return endsWith(client, 0);
}

// A timeout, a crash (CrashExit) or any other exit code gives false.
bool ClientHarness::endsWith(QProcess& client, int exitCode) {
    return client.waitForFinished(kWaitMs) && client.exitStatus() == QProcess::NormalExit &&
           client.exitCode() == exitCode;
}

bool ClientHarness::waitForLog(const QByteArray& text, int timeoutMs) {
    return QTest::qWaitFor([&] { return hsm_->logText().contains(text); }, timeoutMs);
}

// A null operation selects every record.
QList<QJsonObject> ClientHarness::records(const char* operation) const {
    QList<QJsonObject> out;
    if (!sim_)
        return out;
    for (const QJsonObject& record : sim_->records()) {
        if (!operation || operationOf(record) == QLatin1String(operation))
            out.append(record);
    }
    return out;
}

QStringList ClientHarness::documents(const char* operation) const {
    QStringList out;
    for (const QJsonObject& record : records(operation))
        out << documentOf(record);
    return out;
}

int ClientHarness::calls(const char* operation) const {
    return int(records(operation).size());
}

bool ClientHarness::anyDocumentHas(const char* operation, const QString& text) const {
    const QStringList all = documents(operation);
    return std::any_of(all.cbegin(), all.cend(),
                       [&](const QString& document) { return document.contains(text); });
}

// Records flagged "injected" are skipped, and each match adds one under its first capture. With
// id="([^"]+)" status="2" over a document holding receipts for a and b, the result is {a:1, b:1}.
QMap<QString, int> ClientHarness::taken(const char* operation, const QString& pattern) const {
    const QRegularExpression match(pattern);
    QMap<QString, int> counts;
    for (const QJsonObject& record : records(operation)) {
        if (record.value(QStringLiteral("injected")).toBool())
            continue;
        for (auto it = match.globalMatch(documentOf(record)); it.hasNext();)
            ++counts[it.next().captured(1)];
    }
    return counts;
}

// removeDuplicates() keeps each id's first occurrence, so the order is that of the first answer
// that served it.
QStringList ClientHarness::served() const {
    QStringList ids;
    for (const QJsonObject& record : records()) {
        if (record.value(QStringLiteral("injected")).toBool())
            continue;
        for (const QJsonValue& id : record.value(QStringLiteral("served")).toArray())
            ids << id.toString();
    }
    ids.removeDuplicates();
    return ids;
}

// Unlike taken(), this counts injected records too.
QMap<QByteArray, int> ClientHarness::acknowledged() const {
    static const QRegularExpression receipt(QStringLiteral("id=\"([^\"]+)\" status=\"2\""));
    QMap<QByteArray, int> counts;
    for (const QString& document : documents("setStatus")) {
        for (auto it = receipt.globalMatch(document); it.hasNext();)
            ++counts[it.next().captured(1).toUtf8()];
    }
    return counts;
}

bool ClientHarness::waitForReceipts(const QByteArrayList& served, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            // Recomputed on every poll, so receipts recorded while waiting are seen.
            const QMap<QByteArray, int> acks = acknowledged();
            return std::all_of(served.cbegin(), served.cend(),
                               [&](const QByteArray& id) { return acks.contains(id); });
        },
        timeoutMs);
}

// A failed Prepare() leaves the loop unrun and the map empty.
QMap<QByteArray, int> ClientHarness::storedRows() {
    QMap<QByteArray, int> counts;
    MessageStore store(dbPath(), MessageStore::configuredKey());
    store.Open(dbPath().c_str());
    auto stmt = store.Prepare("SELECT MSGID, COUNT(*) FROM MESSAGE GROUP BY MSGID");
    while (stmt && stmt->NextRow())
        counts[QByteArray::fromStdString(stmt->ColumnText(0))] = stmt->ColumnInt(1);
    return counts;
}

// A failed Prepare() or an empty result gives -1.
std::int64_t ClientHarness::count(const char* sql) {
    MessageStore store(dbPath(), MessageStore::configuredKey());
    store.Open(dbPath().c_str());
    auto stmt = store.Prepare(sql);
    return stmt && stmt->NextRow() ? stmt->ColumnInt64(0) : -1;
}

void ClientHarness::exec(const char* sql) {
    MessageStore store(dbPath(), MessageStore::configuredKey());
    store.Open(dbPath().c_str());
    store.Exec(sql);
}

// Example: served {a,b}, stored {a:1,b:2}, acks {a:1,c:1} gives "b stored 2 acknowledged 0; c
// acknowledged but never served".
QString ClientHarness::checkDelivered(const QByteArrayList& served) {
    const QMap<QByteArray, int> acks = acknowledged();
    const QMap<QByteArray, int> stored = storedRows();
    QStringList wrong;
    for (const QByteArray& id : served) {
        const int rows = stored.value(id);
        if (rows != 1 || acks.value(id) != 1)
            wrong << QStringLiteral("%1 stored %2 acknowledged %3")
                         .arg(QString::fromUtf8(id))
                         .arg(rows)
                         .arg(acks.value(id));
    }
    // A served id that is acknowledged but has no row is listed here and by the first loop too.
    for (auto it = acks.cbegin(); it != acks.cend(); ++it) {
        if (!served.contains(it.key()))
            wrong << QStringLiteral("%1 acknowledged but never served")
                         .arg(QString::fromUtf8(it.key()));
        else if (stored.value(it.key()) == 0)
            wrong << QStringLiteral("%1 acknowledged but not stored")
                         .arg(QString::fromUtf8(it.key()));
    }
    return wrong.join(QLatin1String("; "));
}

// Overrides from setClientEnv() are applied last, so they win over the harness's values, including
// any proxy a test puts back.
QProcessEnvironment ClientHarness::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    // The machine's proxy would stand between the client and the loopback simulator;
    // a test that wants one sets it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.remove(QLatin1String(name));
    for (auto it = clientEnv_.cbegin(); it != clientEnv_.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// Start-up to idle, idle memory and idle wake-ups of the real client with 100,000
// stored messages, a key plugged in and the push-service simulator answering, side by
// side with a minimal Qt Widgets program with a tray icon, both under the display
// the benchmark runs on (offscreen without one).
//
// "Tray icon up" is also read from the outside, as the tray host sees it: the
// moment a window of the process (by its _NET_WM_PID) is docked in the X11
// notification area, that is taken from the root into the tray's window. It needs a
// display with a notification area (scripts/bench.sh runs Xvfb with trayer); a
// StatusNotifierItem host on D-Bus is not watched.
//
// The stored messages are of realistic size (public bodies of 200 to 2,000 bytes,
// private parts of 100 to 600 bytes) with the search index caught up, and the file's
// size is reported beside the figures: a start-up cost that grows with the file
// shows against it.
//
// Idle is read from the outside, the same way for both: the first moment after which
// the process's threads use less than kQuietCpuNs of CPU over kQuietWindowMs, taken
// from /proc/<pid>/task/*/schedstat. For the client that moment must come after the
// simulator has received the key's fetch, so a pause in start-up (waiting for the
// answer) is not taken for idle. Wake-ups are the context switches of all its threads
// over the following idle window, and memory is VmRSS at its end, as a tray client
// sits for hours (VmRSS at the idle moment itself is reported beside it).
//
// The client shows its icon once the key is read, and its last work is that icon's
// docking: tray and idle often fall on the same sample. The dock is watched through
// the idle window too, so an icon that comes after idle is still timed, and runs
// without an icon are left out of the tray median rather than counted as zero.
//
// The first client run of the world starts after the file was written by the
// benchmark, not by a clean end: it owes the whole-file check. A median of five
// hides that start, so its figures are reported apart too (client_first_*).
#include "bench/benchstore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace {

// The stored histories: read (a user who opens what comes), all unread (public
// notices nobody opens pile up exactly like that) and a million messages, all unread,
// of the short size of the other benchmarks, so that the world is built in minutes.
struct History {
    int count;
    Int status;
    bool realistic;
};
constexpr History kRead100k{100000, kStatusRead, true};
constexpr History kUnread100k{100000, kStatusUnread, true};
constexpr History kUnread1M{1000000, kStatusUnread, false};
constexpr int kSampleMs = 5;
constexpr int kQuietWindowMs = 500;
constexpr std::int64_t kQuietCpuNs = 1000000;
constexpr int kStartLimitMs = 60000;

using Clock = std::chrono::steady_clock;

// Negative values stand for "not seen" and are left out.
double median(std::vector<double> values) {
    std::erase_if(values, [](double value) { return value < 0; });
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Seconds of the idle window over which wake-ups are counted.
int idleWindowSeconds() {
    const int configured = qEnvironmentVariableIntValue("ZELN_BENCH_IDLE_SECONDS");
    return configured > 0 ? configured : 10;
}

QByteArray readProcFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A number after "name:" in a /proc status text.
qint64 statusField(const QByteArray& status, const QByteArray& name) {
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

QStringList threadsOf(qint64 pid) {
    return QDir(QStringLiteral("/proc/%1/task").arg(pid))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Nanoseconds on a CPU per thread.
std::map<QString, qint64> cpuByThread(qint64 pid) {
    std::map<QString, qint64> cpu;
    for (const QString& tid : threadsOf(pid)) {
        const QByteArray stat =
            readProcFile(QStringLiteral("/proc/%1/task/%2/schedstat").arg(pid).arg(tid));
        if (!stat.isEmpty())
            cpu[tid] = stat.split(' ').first().toLongLong();
    }
    return cpu;
}

// CPU used since an earlier reading; threads that ended meanwhile are not counted.
qint64 cpuSince(const std::map<QString, qint64>& before, const std::map<QString, qint64>& now) {
    qint64 used = 0;
    for (const auto& [tid, ns] : now) {
        const auto it = before.find(tid);
        used += ns - (it == before.end() ? 0 : it->second);
    }
    return used;
}

qint64 contextSwitches(qint64 pid) {
    qint64 switches = 0;
    for (const QString& tid : threadsOf(pid)) {
        const QByteArray status =
            readProcFile(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(tid));
        switches += statusField(status, "voluntary_ctxt_switches") +
                    statusField(status, "nonvoluntary_ctxt_switches");
    }
    return switches;
}

// The X11 side of "tray icon up"; unavailable without a display.
class TrayDockWatch {
public:
    TrayDockWatch() {
        int screenNumber = 0;
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        root_ = screens.data->root;
        pidAtom_ = atom("_NET_WM_PID");
    }
    ~TrayDockWatch() {
        if (conn_)
            xcb_disconnect(conn_);
    }
    TrayDockWatch(const TrayDockWatch&) = delete;
    TrayDockWatch& operator=(const TrayDockWatch&) = delete;

    bool available() const { return conn_ != nullptr; }

    // A viewable window of the process below a top-level window: an icon the tray
    // has embedded. Nothing else of a tray program is reparented without a window
    // manager, and the benchmark's display has none.
    bool docked(qint64 pid) {
        if (!conn_)
            return false;
        for (xcb_window_t topLevel : childrenOf(root_))
            if (holdsWindowOf(topLevel, pid))
                return true;
        return false;
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 1, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    std::vector<xcb_window_t> childrenOf(xcb_window_t window) {
        std::vector<xcb_window_t> children;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr);
        if (!tree)
            return children;
        const xcb_window_t* first = xcb_query_tree_children(tree);
        children.assign(first, first + xcb_query_tree_children_length(tree));
        std::free(tree);
        return children;
    }

    bool holdsWindowOf(xcb_window_t parent, qint64 pid) {
        for (xcb_window_t child : childrenOf(parent))
            if ((viewable(child) && pidOf(child) == pid) || holdsWindowOf(child, pid))
                return true;
        return false;
    }

    bool viewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            conn_, xcb_get_window_attributes(conn_, window), nullptr);
        const bool result = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return result;
    }

    qint64 pidOf(xcb_window_t window) {
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        qint64 pid = -1;
        if (property && xcb_get_property_value_length(property) == 4)
            pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(property));
        std::free(property);
        return pid;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

struct Sample {
    Clock::time_point at;
    std::map<QString, qint64> cpu;
};

// Samples the process until it has been quiet for a whole window that begins no
// earlier than the last moment `started` was seen false. Returns the window's start.
// onSample runs at every sample, with its time.
std::optional<Clock::time_point>
waitForIdle(const QProcess& process, const std::function<bool()>& started,
            const std::function<void(Clock::time_point)>& onSample) {
    const qint64 pid = process.processId();
    const auto limit = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
    std::vector<Sample> samples;
    size_t candidate = 0;
    bool startSeen = false;
    auto nextStartCheck = Clock::now();
    while (Clock::now() < limit && process.state() == QProcess::Running) {
        samples.push_back({Clock::now(), cpuByThread(pid)});
        onSample(samples.back().at);
        if (!startSeen && samples.back().at >= nextStartCheck) {
            startSeen = started();
            if (!startSeen) {
                candidate = samples.size() - 1;
                nextStartCheck = samples.back().at + std::chrono::milliseconds(50);
            }
        }
        while (startSeen && samples.back().at - samples[candidate].at >=
                                std::chrono::milliseconds(kQuietWindowMs)) {
            if (cpuSince(samples[candidate].cpu, samples.back().cpu) < kQuietCpuNs)
                return samples[candidate].at;
            ++candidate;
        }
        QThread::msleep(kSampleMs);
    }
    return std::nullopt;
}

double rssMiB(qint64 pid) {
    return statusField(readProcFile(QStringLiteral("/proc/%1/status").arg(pid)), "VmRSS") / 1024.0;
}

// Waits out the idle window, looking for the tray icon meanwhile until it is seen.
// The look asks only the X server, so it wakes the measured program no more than the
// plain wait would.
void idleWindow(const std::function<void()>& lookForTray, const std::function<bool()>& traySeen) {
    const auto end = Clock::now() + std::chrono::seconds(idleWindowSeconds());
    while (Clock::now() < end) {
        if (!traySeen())
            lookForTray();
        QThread::msleep(traySeen() ? 100 : kSampleMs);
    }
}

struct Figures {
    double secondsToTrayIcon = -1;
    double secondsToIdle = -1;
    double rssAtIdleMiB = 0;
    double rssMiB = 0;
    double wakeupsPerSecond = 0;
    int threads = 0;
};

Figures measure(const QString& program, const std::function<bool()>& started) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    Figures figures;
    const auto start = Clock::now();
    process.start(program, {});
    if (!process.waitForStarted())
        return figures;
    TrayDockWatch tray;
    const qint64 pid = process.processId();
    const auto trayCheck = [&](Clock::time_point at) {
        if (figures.secondsToTrayIcon < 0 && tray.docked(pid))
            figures.secondsToTrayIcon = std::chrono::duration<double>(at - start).count();
    };
    if (const auto idle = waitForIdle(process, started, trayCheck)) {
        figures.secondsToIdle = std::chrono::duration<double>(*idle - start).count();
        figures.rssAtIdleMiB = rssMiB(pid);
        figures.threads = static_cast<int>(threadsOf(pid).size());
        const qint64 before = contextSwitches(pid);
        idleWindow([&] { trayCheck(Clock::now()); },
                   [&] { return figures.secondsToTrayIcon >= 0; });
        figures.wakeupsPerSecond =
            static_cast<double>(contextSwitches(pid) - before) / idleWindowSeconds();
        figures.rssMiB = rssMiB(pid);
    }
    process.terminate();
    if (!process.waitForFinished(30000))
        process.kill();
    process.waitForFinished();
    return figures;
}

// A client home with a history of stored messages, a plugged-in key whose holder has
// two messages on the simulator, both stored already, so the start-up fetch finds
// nothing new; and a runtime folder of its own for the instance lock and socket.
class StartupWorld {
public:
    explicit StartupWorld(const History& history) {
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        const QByteArray der =
            hsm_.makeKeyCertificate(QStringLiteral("张三"), QStringLiteral("T1"), QString());
        if (hsm_.plugKey(QStringLiteral("key1"), der) == 0) {
            error_ = hsm_.error();
            return;
        }
        const QString messages = pushsimtest::writeMessages(data_, kServed);
        if (!sim_.start({QStringLiteral("--messages"), messages})) {
            error_ = sim_.error();
            return;
        }
        writeSettings();
        const std::string db = QDir(QString::fromLocal8Bit(qgetenv("ZELN_HOME")))
                                   .filePath(QString::fromLatin1(MessageStore::kFileName))
                                   .toStdString();
        fileBytes_ = history.realistic
                         ? benchstore::fillRealisticDatabase(db, MessageStore::configuredKey(),
                                                             history.count, 0, history.status)
                         : benchstore::fillIndexedDatabase(db, MessageStore::configuredKey(),
                                                           history.count, 0, history.status);
    }

    qint64 fileBytes() const { return fileBytes_; }

    const QString& error() const { return error_; }

    bool keyFetchServed() const {
        for (const QJsonObject& record : sim_.records()) {
            if (record.value(QStringLiteral("operation")).toString() ==
                QLatin1String("queryMessage"))
                return true;
        }
        return false;
    }

private:
    static constexpr const char* kServed =
        R"({ "T1": [ { "id": "MSG-1", "category": 2, "title": "t", "public": "p", "private": "s",
                       "pubDate": "20141029153005", "expDate": "20301029153005" },
                     { "id": "MSG-2", "category": 2, "title": "t", "public": "p", "private": "s",
                       "pubDate": "20141029153005", "expDate": "20301029153005" } ] })";

    void writeSettings() {
        QFile ini(QString::fromLocal8Bit(qgetenv("ZELN_HOME")) + QStringLiteral("/zeln_msg.ini"));
        if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ini.write("[main]\npkcs11_module=" + QByteArray(SoftHsmFixture::kModule) +
                      "\nendpoint=" + sim_.url().toUtf8() + "\nclient_id=C1\nrequest_time=3600\n");
        ini.close();
        AppConfig::instance().load();
    }

    SoftHsmFixture hsm_;
    QTemporaryDir runtime_;
    QTemporaryDir data_;
    pushsimtest::PushSim sim_;
    QString error_;
    qint64 fileBytes_ = 0;
};

void startupToIdle(benchmark::State& state, const History& history) {
    StartupWorld world(history);
    if (!world.error().isEmpty()) {
        state.SkipWithError(qPrintable(world.error()));
        return;
    }
    std::vector<Figures> client, minimal;
    bool clientFirst = true;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            if ((pass == 0) == clientFirst) {
                client.push_back(
                    measure(QStringLiteral(ZELN_MSG_PATH), [&] { return world.keyFetchServed(); }));
            } else {
                minimal.push_back(measure(QStringLiteral(MINIMAL_TRAY_PATH), [] { return true; }));
            }
        }
        clientFirst = !clientFirst;
    }
    auto medianOf = [](const std::vector<Figures>& runs, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs)
            values.push_back(f.*field);
        return median(values);
    };
    const double clientSeconds = medianOf(client, &Figures::secondsToIdle);
    const double minimalSeconds = medianOf(minimal, &Figures::secondsToIdle);
    if (clientSeconds <= 0 || minimalSeconds <= 0)
        state.SkipWithError("a program did not become idle");
    state.counters["db_file_MiB"] = double(world.fileBytes()) / (1024.0 * 1024.0);
    const double clientTray = medianOf(client, &Figures::secondsToTrayIcon);
    const double minimalTray = medianOf(minimal, &Figures::secondsToTrayIcon);
    // Without a notification area to dock in there is no tray figure.
    if (clientTray > 0 && minimalTray > 0) {
        state.counters["client_tray_ms"] = clientTray * 1000;
        state.counters["minimal_tray_ms"] = minimalTray * 1000;
        state.counters["tray_ratio"] = clientTray / minimalTray;
    }
    state.counters["client_ms"] = clientSeconds * 1000;
    state.counters["minimal_ms"] = minimalSeconds * 1000;
    state.counters["time_ratio"] = clientSeconds / minimalSeconds;
    state.counters["client_rss_MiB"] = medianOf(client, &Figures::rssMiB);
    state.counters["minimal_rss_MiB"] = medianOf(minimal, &Figures::rssMiB);
    state.counters["rss_ratio"] =
        medianOf(client, &Figures::rssMiB) / medianOf(minimal, &Figures::rssMiB);
    state.counters["client_rss_at_idle_MiB"] = medianOf(client, &Figures::rssAtIdleMiB);
    state.counters["minimal_rss_at_idle_MiB"] = medianOf(minimal, &Figures::rssAtIdleMiB);
    if (!client.empty()) {
        state.counters["client_first_tray_ms"] = client.front().secondsToTrayIcon * 1000;
        state.counters["client_first_ms"] = client.front().secondsToIdle * 1000;
        state.counters["client_first_rss_MiB"] = client.front().rssMiB;
    }
    state.counters["client_wakeups_per_s"] = medianOf(client, &Figures::wakeupsPerSecond);
    state.counters["minimal_wakeups_per_s"] = medianOf(minimal, &Figures::wakeupsPerSecond);
    state.counters["client_threads"] = client.empty() ? 0 : client.back().threads;
    state.counters["minimal_threads"] = minimal.empty() ? 0 : minimal.back().threads;
}
void BM_StartupToIdle100k(benchmark::State& state) {
    startupToIdle(state, kRead100k);
}
void BM_StartupToIdle100kUnread(benchmark::State& state) {
    startupToIdle(state, kUnread100k);
}
void BM_StartupToIdle1MUnread(benchmark::State& state) {
    startupToIdle(state, kUnread1M);
}
// Five rounds: a start of some 30 to 60 ms varies by several milliseconds from one to
// the next on a desktop machine, which three rounds do not even out.
BENCHMARK(BM_StartupToIdle100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupToIdle100kUnread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupToIdle1MUnread)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

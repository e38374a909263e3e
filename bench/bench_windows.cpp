// Window benchmarks on the store of a user of many years: a hundred thousand
// messages and hundreds of certificates. Each window is measured twice: from
// construction to the first paint of its list, and from a table update while it is
// open to the next paint of that list.
//
// To measure another window, write a function that returns its WindowCase and add
// it to windowCases().
#include "bench/benchstore.h"
#include "tests/ui/idleapp.h"
#include "ui/allmessagemgrwidget.h"
#include "ui/allmessageviewwidget.h"
#include "ui/appoperations.h"
#include "ui/certmessagemgrwidget.h"
#include "ui/certmgrwidget.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <benchmark/benchmark.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMessageCount = 100000;
constexpr int kCertCount = 300;
// One message in ten is public, as on the service.
constexpr int kPublicEvery = 10;

// A window under measurement.
struct WindowCase {
    // Builds the window, not yet shown.
    std::function<std::unique_ptr<QWidget>()> open;
    // The list whose painting counts, inside the window.
    std::function<QAbstractItemView*(QWidget&)> list;
    // What a table update does to the open window (the slot the application's
    // signal reaches).
    std::function<void(QWidget&)> tableUpdate;
};

// ---- the store ---------------------------------------------------------------

string_t narrow(const QString& text) {
    return textcodec::toNarrow(text);
}

CertList makeCerts() {
    CertList certs;
    for (int i = 0; i < kCertCount; ++i) {
        auto c = std::make_shared<Cert>();
        c->sCn = narrow(QStringLiteral("证书持有人%1").arg(i));
        c->sTrustId = "TRUST-" + std::to_string(i);
        c->LastUseTime.parse("2020-01-01 08:00:00");
        c->LastUseTime.day = 1 + i % 28;
        c->LastUseTime.month = 1 + (i / 28) % 12;
        certs.push_back(c);
    }
    return certs;
}

MessageList makeMessages() {
    MessageList list;
    list.reserve(kMessageCount);
    const string_t pub = narrow(QString(100, QChar(0x516C))); // 公
    const string_t priv = narrow(QString(50, QChar(0x79C1))); // 私
    int addressed = 0;
    for (int i = 0; i < kMessageCount; ++i) {
        auto m = std::make_shared<Message>();
        m->sMessageId = "MSG-" + std::to_string(i);
        m->sTrustId =
            i % kPublicEvery == 0 ? "0" : "TRUST-" + std::to_string(addressed++ % kCertCount);
        m->sTitle = narrow(QStringLiteral("证书更新通知 第%1号").arg(i));
        m->sPubContent = pub;
        m->sPrivateContent = m->sTrustId == "0" ? string_t() : priv;
        m->PublishTime.setSeconds(1400000000 + std::int64_t{i} * 600);
        m->ExpireTime.parse("2030-01-01 00:00:00");
        m->Status = i % 3 == 0 ? kStatusUnread : kStatusRead;
        list.push_back(m);
    }
    return list;
}

// The one store all cases read, in a folder that becomes the current directory.
class LargeStore {
public:
    LargeStore() {
        for (const CertPtr& c : makeCerts())
            MessageStore().InsertCert(c);
        MessageStore().InsertMessages(makeMessages());
    }

private:
    benchstore::BenchHome home_{benchstore::BenchHome::WithLog};
};

void ensureStore() {
    static LargeStore* store = new LargeStore();
    (void)store;
}

// ---- the harness -------------------------------------------------------------

// Notes when a list's viewport has been painted.
class PaintProbe : public QObject {
public:
    explicit PaintProbe(QWidget* viewport) : viewport_(viewport) {
        viewport_->installEventFilter(this);
    }
    ~PaintProbe() override {
        if (viewport_)
            viewport_->removeEventFilter(this);
    }

    bool painted = false;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == viewport_ && event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

    // Runs the event loop until the next paint; false after five seconds without.
    bool waitForPaint() {
        QDeadlineTimer deadline(5000);
        while (!painted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return painted;
    }

private:
    // The window may be gone before the probe.
    QPointer<QWidget> viewport_;
};

bool hasRows(QAbstractItemView* list) {
    return list->model() && list->model()->rowCount() > 0;
}

void BM_OpenWindow(benchmark::State& state, WindowCase (*makeCase)()) {
    ensureStore();
    const WindowCase c = makeCase();
    for (auto _ : state) {
        std::unique_ptr<QWidget> window = c.open();
        QAbstractItemView* list = c.list(*window);
        PaintProbe probe(list->viewport());
        window->show();
        if (!probe.waitForPaint() || !hasRows(list)) {
            state.SkipWithError("the list was not painted with rows");
            break;
        }
        state.PauseTiming();
        window.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_TableUpdate(benchmark::State& state, WindowCase (*makeCase)()) {
    ensureStore();
    const WindowCase c = makeCase();
    std::unique_ptr<QWidget> window = c.open();
    QAbstractItemView* list = c.list(*window);
    {
        PaintProbe first(list->viewport());
        window->show();
        first.waitForPaint();
    }
    for (auto _ : state) {
        PaintProbe probe(list->viewport());
        c.tableUpdate(*window);
        // A list that changed nothing visible may not repaint: ask for one, as a
        // changed list would.
        list->viewport()->update();
        if (!probe.waitForPaint() || !hasRows(list)) {
            state.SkipWithError("the list was not painted with rows");
            break;
        }
    }
}

// ---- the windows -------------------------------------------------------------

QAbstractItemView* browserTitles(QWidget& window) {
    return window.findChild<QAbstractItemView*>(QStringLiteral("listMsgTitle"));
}

void browserMessageUpdate(QWidget& window) {
    static_cast<AllMessageViewWidget&>(window).slotUpdateMsgList(0);
}

// The browser as it opens for a user with several certificates: the first
// certificate's messages.
WindowCase browserCase() {
    return {[] { return std::make_unique<AllMessageViewWidget>(nullptr, false); }, browserTitles,
            browserMessageUpdate};
}

// Single mode lists every message of the store.
WindowCase singleBrowserCase() {
    return {[] { return std::make_unique<AllMessageViewWidget>(nullptr, true); }, browserTitles,
            browserMessageUpdate};
}

// The public messages, a tenth of the store, chosen by their radio button.
WindowCase publicBrowserCase() {
    return {[] {
                auto w = std::make_unique<AllMessageViewWidget>(nullptr, false);
                w->findChild<QAbstractButton*>(QStringLiteral("roPubMsg"))->click();
                return w;
            },
            browserTitles,
            [](QWidget& window) {
                window.findChild<QAbstractButton*>(QStringLiteral("roPubMsg"))->click();
            }};
}

QAbstractItemView* listNamed(QWidget& window, const char* name) {
    return window.findChild<QAbstractItemView*>(QString::fromLatin1(name));
}

// Counts for the public row and every one of the certificates.
WindowCase overviewCase() {
    return {
        [] { return std::make_unique<AllMessageMgrWidget>(); },
        [](QWidget& window) { return listNamed(window, "tblMsgInfo"); },
        [](QWidget& window) { static_cast<AllMessageMgrWidget&>(window).slotUpdateMsgList(0); }};
}

void certMessagesUpdate(QWidget& window) {
    static_cast<CertMessageMgrWidget&>(window).slotUpdateMsgList(0);
}

QAbstractItemView* certMessagesList(QWidget& window) {
    return listNamed(window, "tblMessage");
}

// One certificate's messages, a few hundred here.
WindowCase certMessagesCase() {
    return {[] {
                CertPtr cert;
                MessageStore().GetCertByTrustId("TRUST-0", cert);
                return std::make_unique<CertMessageMgrWidget>(cert);
            },
            certMessagesList, certMessagesUpdate};
}

// The public messages, a tenth of the store: the longest list this window shows.
WindowCase publicMessagesCase() {
    return {[] { return std::make_unique<CertMessageMgrWidget>(nullptr); }, certMessagesList,
            certMessagesUpdate};
}

// Every certificate: the limit field emptied.
WindowCase certMgrCase() {
    return {[] {
                auto w = std::make_unique<CertMgrWidget>();
                w->findChild<QLineEdit*>(QStringLiteral("leMaxCertNum"))->clear();
                w->slotSetMaxShowNumber();
                return w;
            },
            [](QWidget& window) { return listNamed(window, "tblCertList"); },
            [](QWidget& window) { static_cast<CertMgrWidget&>(window).slotUpdateCertList(0); }};
}

using CaseMaker = WindowCase (*)();

std::vector<std::pair<std::string, CaseMaker>> windowCases() {
    return {
        {"browser", browserCase},
        {"browser_single", singleBrowserCase},
        {"browser_public", publicBrowserCase},
        {"overview", overviewCase},
        {"cert_messages", certMessagesCase},
        {"cert_messages_public", publicMessagesCase},
        {"cert_mgr", certMgrCase},
    };
}

void registerWindowBenchmarks() {
    for (const auto& [name, maker] : windowCases()) {
        benchmark::RegisterBenchmark(("open/" + name).c_str(), BM_OpenWindow, maker)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("table_update/" + name).c_str(), BM_TableUpdate, maker)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    registerRecordMetaTypes();
    // The windows ask nothing of the client while they open and refresh.
    IdleApp operations;
    AppOperations::install(&operations);
    registerWindowBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AppOperations::remove(&operations);
    return 0;
}

// Opens every window of the client over the shared records on a real display, for a
// screen-reader client outside the process to walk. What the windows ask of the
// client is printed, a line per call, so that the walker sees where a key led.
//
// Standard output: "window <title>" per window once all are shown, then "ready";
// afterwards "call <name> [<detail>]" per request. It ends when its standard input
// closes, so that the records' folder goes with it.
#include "tests/ui/windowfixture.h"
#include "ui/baseview.h"

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace windowfixture;

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

class PrintingApp : public StoreApp {
public:
    void showMessageView(MessagePtr message) override {
        say(QStringLiteral("call showMessageView %1")
                .arg(QString::fromStdString(message ? message->sMessageId : std::string())));
        StoreApp::showMessageView(std::move(message));
    }
    void showAllMessageView(bool singleMode, CertPtr cert) override {
        say(QStringLiteral("call showAllMessageView"));
        StoreApp::showAllMessageView(singleMode, std::move(cert));
    }
    void startUserActionTask(int actionType, const QString& params) override {
        say(QStringLiteral("call startUserActionTask %1 %2").arg(actionType).arg(params));
    }
};

// The popup as the client raises it: on top, a tool window outside the window
// manager's placement, in the bottom-right corner of the work area.
void placePopup(BaseView& view) {
    view.setWindowFlags(view.windowFlags() | Qt::WindowStaysOnTopHint | Qt::Tool |
                        Qt::BypassWindowManagerHint);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    view.move(area.right() + 1 - view.width(), area.bottom() + 1 - view.height());
}

std::unique_ptr<BaseView> openWindow(Content content) {
    auto view = std::make_unique<BaseView>(makeContent(content));
    const Frame frame = frameOf(content);
    view->setDialogSize(frame.size.width(), frame.size.height());
    view->setTitle(frame.title);
    if (content == Popup)
        placePopup(*view);
    view->showView();
    return view;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    MgrStore store;
    PrintingApp app;
    std::vector<std::unique_ptr<BaseView>> views;
    for (Content content : kAll)
        views.push_back(openWindow(content));
    for (const auto& view : views)
        say(QStringLiteral("window ") + view->windowTitle());
    say(QStringLiteral("ready"));
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return application.exec();
}

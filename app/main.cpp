#include "app/startoptions.h"
#include "app/zelnmessageapp.h"
#include "base/logging.h"
#include "base/xexception.h"
#include "platform/commandchannel.h"
#include "platform/displayserver.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// The notice for a start-up or run that broke off; code tells which kind.
void showFailureBox(int& argc, char** argv, const char* code) {
    std::unique_ptr<QApplication> own;
    if (!QCoreApplication::instance())
        own = std::make_unique<QApplication>(argc, argv);
    QMessageBox box(
        QMessageBox::Critical, QStringLiteral("提示"),
        QStringLiteral("很抱歉,应用程序发生未知错误而无法工作,请查看日志以获取更多信息(代码%1)!")
            .arg(QString::fromLatin1(code)),
        QMessageBox::Ok);
    box.exec();
}

// A platform that cannot start ends the process inside the application's constructor.
std::unique_ptr<ZELNMessageApp> openDisplay(int& argc, char** argv) {
    const platform::DisplayChoice choice = platform::chooseDisplay();
    if (choice == platform::DisplayChoice::NoDisplay)
        return nullptr;
    std::unique_ptr<ZELNMessageApp> app;
    {
        const platform::DisplayStartGuard guard(kExitNoDisplay);
        app = std::make_unique<ZELNMessageApp>(argc, argv);
    }
    if (choice == platform::DisplayChoice::Chosen)
        platform::forgetDisplayChoice();
    return app;
}

// Logged here, while the application object still holds the log open.
int runClient(ZELNMessageApp& app) {
    try {
        return app.run();
    } catch (const XException& e) {
        logRaw("%s", e.text().c_str());
        throw;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> informed = runInfoOption(argc, argv))
        return *informed;
    // "--post N [lParam]" hands one command to the running client and never starts one.
    if (const std::optional<int> posted = runPostCommand(argc, argv))
        return *posted;
    if (const std::optional<int> rejected = rejectUnknownOption(argc, argv))
        return *rejected;
    try {
        // Before any thread starts: it changes the environment.
        platform::settleSessionBus();
        ZELNMessageApp::openKeyAhead(argc, argv);
        const std::unique_ptr<ZELNMessageApp> app = openDisplay(argc, argv);
        if (!app) {
            std::fprintf(stderr, "%s\n", qPrintable(platform::noDisplayText()));
            return kExitNoDisplay;
        }
        return runClient(*app);
    } catch (const XException&) {
        showFailureBox(argc, argv, "-1");
        return -1;
    } catch (...) {
        showFailureBox(argc, argv, "-2");
        return -2;
    }
}

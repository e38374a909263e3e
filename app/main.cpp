#include "base/logging.h"
#include "app/startoptions.h"
#include "base/xexception.h"
#include "app/zelnmessageapp.h"
#include "platform/commandchannel.h"
#include "platform/displayserver.h"

#include <QApplication>
#include <QMessageBox>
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

// Logged here, while the application object still holds the log open.
int runClient(int& argc, char** argv) {
    const bool onXWayland = platform::preferXWayland();
    ZELNMessageApp app(argc, argv);
    if (onXWayland)
        platform::forgetDisplayChoice();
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
    try {
        return runClient(argc, argv);
    } catch (const XException&) {
        showFailureBox(argc, argv, "-1");
        return -1;
    } catch (...) {
        showFailureBox(argc, argv, "-2");
        return -2;
    }
}

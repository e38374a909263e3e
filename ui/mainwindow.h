#pragma once

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <string>

class QAction;
class QMenu;

// The client's one window that is never shown: it owns the tray icon with its menu
// and runs the periodic fetch of the messages of all remembered certificates, one
// fetch at a time. It reaches the client through AppOperations.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~MainWindow() override;

    void showTrayIcon();
    void hideTrayIcon();
    // Rings the tray icon (alternating frames) until stopped; stopping shows the
    // plain bell again.
    void startIconAnimation();
    void stopIconAnimation();
    // The icon rings while unread messages wait and it is shown; otherwise it shows
    // the bell and no animation timer runs.
    void setUnreadWaiting(bool waiting);
    bool isIconAnimating() const { return animationTimer_.isActive(); }

    // Seconds between fetches for a request_time text: its decimal value, or 1200
    // when it is empty, not a number or under 60; fellBack tells the latter two.
    static int fetchIntervalFor(const std::string& requestTime, bool* fellBack = nullptr);
    int fetchInterval() const { return fetchInterval_; }
    bool isFetchBusy() const { return fetchBusy_; }

public Q_SLOTS:
    void slotTrayIconTimerEvent();
    void slotIconActivated(QSystemTrayIcon::ActivationReason reason);
    void slotShowAllMessageView();
    void slotShowCertMgr();
    void slotShowMessageMgr();
    void slotQuitApp();
    // A fetch tick: starts a fetch unless the previous one is still running.
    void slotTimeOutEvent();
    // The client reports the end of a fetch with status 0.
    void slotTimerTaskEvent(int status);

private:
    void setupForm();
    void createTrayIcon();
    QAction* addMenuEntry(const QString& text, void (MainWindow::*slot)());
    void startFetchTimer();
    void updateIconAnimation();

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QList<QIcon> iconFrames_;
    QTimer animationTimer_;
    QTimer fetchTimer_;
    int animationFrame_ = 1;
    bool unreadWaiting_ = false;
    bool fetchBusy_ = false;
    int fetchInterval_ = 1200;
};

#pragma once

#include <QHash>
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
    // While unread messages wait the icon holds the still 'unread' frame, else the
    // bell; no animation timer runs. The icon's tooltip tells how many wait.
    void setUnreadWaiting(int unread);
    // An announcement: the icon rings for kRingFrames frames of the shown icon while
    // unread messages wait, then holds still again. On a StatusNotifierItem host every
    // frame is a D-Bus update, so it must not ring for as long as messages stay unread.
    void ringIcon();
    static constexpr int kRingFrames = 50;
    bool isIconAnimating() const { return animationTimer_.isActive(); }

    // Seconds between fetches for a request_time text: its decimal value, or 1200
    // when it is empty, not a number or under 60; fellBack tells the latter two.
    static int fetchIntervalFor(const std::string& requestTime, bool* fellBack = nullptr);
    int fetchInterval() const { return fetchInterval_; }
    bool isFetchBusy() const { return fetchBusy_; }
    // While a failed fetch waits for its retry, the retry stands in for the periodic
    // fetch: a fleet that lost the service then asks no more often than the retries'
    // schedule. Resumed, the periodic fetch runs one interval from now.
    void holdPeriodicFetch();
    void resumePeriodicFetch();
    bool isPeriodicFetchHeld() const { return periodicHeld_; }
    // Milliseconds until the next periodic fetch; -1 while it is held.
    int msUntilPeriodicFetch() const { return fetchTimer_.remainingTime(); }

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
    void periodicTick();
    void updateIconAnimation();
    void showStillIcon();
    const QIcon& icon(const QString& path);

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QHash<QString, QIcon> icons_;
    QTimer animationTimer_;
    QTimer fetchTimer_;
    int animationFrame_ = 1;
    int ringFramesLeft_ = 0;
    // The still icon set last; empty while frames alternate.
    QString stillIcon_;
    bool unreadWaiting_ = false;
    bool fetchBusy_ = false;
    bool periodicHeld_ = false;
    int fetchInterval_ = 1200;
};

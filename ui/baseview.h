#pragma once

#include "ui/skindialogbase.h"

#include <QPoint>
#include <QString>
#include <QTimer>
#include <memory>

class NamedMutex;
class QPropertyAnimation;

// A window the user sees: one content widget in the skinned frame. A view with a
// name holds a lock on that name for its whole life, so at most one view of a name
// exists at a time, and isViewOpen() asks the lock, not a table in memory.
class BaseView : public SkinDialogBase {
    Q_OBJECT

public:
    // The content becomes a child of the view. If it has a slot slotViewInited(),
    // it gets sigViewInited().
    explicit BaseView(QWidget* content, const QString& viewName = QString(),
                      QWidget* parent = nullptr);
    ~BaseView() override;

    static bool isViewOpen(const QString& viewName);

    void showView();
    // Shows the view and slides it from where it stands into slideInEnd().
    void showAnimated();

    // Where an animated view starts (just below the bottom of the screen's available
    // area, at its right edge) and where it comes to rest (the bottom-right corner).
    QPoint slideInStart() const;
    QPoint slideInEnd() const;

    const QString& viewName() const { return viewName_; }

Q_SIGNALS:
    // Once per show, shortly after the window appeared.
    void sigViewInited();

public Q_SLOTS:
    void clearAll();
    void timerViewInited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connectViewInited(QWidget* content);
    void startSlideIn();

    QString viewName_;
    QTimer initTimer_;
    std::unique_ptr<NamedMutex> nameLock_;
    QPropertyAnimation* animation_ = nullptr;
};

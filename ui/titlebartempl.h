#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class ElidedLabel;
class QToolButton;

// The title bar the skinned windows draw themselves: icon and title on the left,
// image buttons on the right, a background image whose height sets the bar's
// height. Dragging the bar moves the parent window, through the window system where
// it offers that.
class TitleBarTempl : public QWidget {
    Q_OBJECT

public:
    // Bits of the button mask.
    enum Part { MenuButton = 1, MinButton = 2, MaxButton = 4, CloseButton = 8, IconAndTitle = 16 };
    // Looks of a button: frames of its image strip.
    enum ButtonState { Normal = 1, Hover = 2, Pressed = 3 };

    TitleBarTempl(QWidget* parent, int buttonMask);

    void setBackground(const QString& path);
    void setTitle(const QString& title, const QString& iconPath);
    void initTitleBar();
    // maximizeImage: the maximise/restore button shows ":/res/btn_max" when true,
    // ":/res/btn_restore" when false; other buttons ignore it.
    void setButtonState(QToolButton* button, int state, bool maximizeImage);
    // The window tells whether it is maximised, so the maximise/restore button
    // offers the other one.
    void setWindowMaximized(bool maximized);

    QSize sizeHint() const override;

Q_SIGNALS:
    void signal_menu();
    void signal_min();
    void signal_close();
    void signal_max();

public Q_SLOTS:
    void slot_btnclick();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolButton* makeButton(int part, const char* objectName);
    void buildLayout();
    QString imageOf(const QToolButton* button, bool maximizeImage) const;
    bool isOwnButton(const QObject* object) const;
    bool nearEdge(const QPoint& pos) const;
    bool startSystemMove();

    QPoint dragStart_;
    QPoint dragCurrent_;
    bool dragging_ = false;
    QLabel* iconLabel_ = nullptr;
    ElidedLabel* titleLabel_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QToolButton* minButton_ = nullptr;
    QToolButton* maxButton_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QHBoxLayout* layout_ = nullptr;
    int buttonMask_;
    int height_ = 32;
    bool heightFromBackground_ = true;
    bool windowMaximized_ = false;
};

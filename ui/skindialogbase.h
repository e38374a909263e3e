#pragma once

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QPushButton;
class QVBoxLayout;
class TitleBarTempl;

// A frameless window that draws its own frame: plain background, a thin border in
// the client's accent colour, rounded top corners, its own title bar above one
// content widget, and (when turned on) resizing by dragging its edges.
class SkinDialogBase : public QFrame {
    Q_OBJECT

public:
    // The flags are replaced: the window is always a frameless dialog.
    explicit SkinDialogBase(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    // These take effect at the next initSkin().
    void setTitle(const QString& title) { title_ = title; }
    void setTitleIcon(const QString& path) { titleIcon_ = path; }
    void setTitleBackground(const QString& path) { titleBackground_ = path; }
    void setContentWidget(QWidget* content) { content_ = content; }
    void setResizable(bool resizable) { resizable_ = resizable; }
    // Fixes the window's size: the designed size where the screen's available
    // area holds it, else the area, with the content scrolling inside.
    void setDialogSize(int width, int height);
    // Applies palette and title; builds title bar and layout on the first call.
    void initSkin();

    QWidget* contentWidget() const { return content_; }
    TitleBarTempl* titleBar() const { return titleBar_; }
    bool isWindowMaximized() const { return maximized_; }

Q_SIGNALS:
    void sigClose();

public Q_SLOTS:
    void slotCloseWindow();
    void slotMinimizeWindow();
    // Maximising fills the available area of the screen, restoring brings back
    // the geometry from before; the title bar's button and a double-click on the
    // bar share this one state.
    void slotMaxmizeWindow();
    void slotRestore();
    void slotToggleMaximized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum Edge { Top = 1, Right = 2, Bottom = 4, Left = 8 };

    void applyPalette();
    void buildFrame();
    QWidget* placedContent();
    QPushButton* defaultButton() const;
    void updateMask();
    int edgeAt(const QPoint& pos) const;
    void resizeByDrag(const QPoint& globalPos);
    void setEdgeCursor(int edge);

    QVBoxLayout* layout_ = nullptr;
    TitleBarTempl* titleBar_ = nullptr;
    QWidget* content_ = nullptr;
    QPoint lastMousePos_;
    bool pressed_ = false;
    bool maximized_ = false;
    QRect normalGeometry_;
    int edge_ = 0;
    int cornerRadius_ = 3;
    bool resizable_ = false;
    bool contentScrolls_ = false;
    QSize designedSize_;
    int titleBarButtons_ = 24;       // icon and title, close button
    int backgroundColor_ = 0xFFFFFF; // 0xBBGGRR
    QString title_;
    QString titleIcon_;
    QString titleBackground_;
};

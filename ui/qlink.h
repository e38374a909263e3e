#pragma once

#include <QLabel>
#include <QString>

// A label that shows one hyperlink whose colour changes while the mouse is over it.
// The owner sets the text and the URL, then calls refresh(); the label never renders
// on its own before that, so several settings cost one layout.
class QLink : public QLabel {
    Q_OBJECT

public:
    explicit QLink(QWidget* parent = nullptr);

    // Colours as 0xRRGGBB.
    void setColors(int normal, int hover);
    // The text is shown as rich text inside the anchor; escape plain text first.
    void setLinkText(const QString& text);
    void setLinkUrl(const QString& url);
    void refresh();

    int normalColor() const { return normalColor_; }
    int hoverColor() const { return hoverColor_; }
    QString linkText() const { return linkText_; }
    QString linkUrl() const { return linkUrl_; }

public Q_SLOTS:
    void slotURLHovered(const QString& url);

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void leaveEvent(QEvent* event) override;

private:
    void render(int color);

    int normalColor_ = 0x0D81ED;
    int hoverColor_ = 0xF20808;
    QString linkText_;
    QString linkUrl_ = QStringLiteral("#");
    // Whether the text shown holds a link the keyboard can mark.
    bool showsLink_ = false;
};

#pragma once

#include <QLabel>

// A one-line plain-text label for text from outside (a message title, a certificate
// name): it takes the width its layout gives it, never asks for the whole text's, and
// shows as much as fits with an ellipsis; the tooltip holds the whole line.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return fullText_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
};

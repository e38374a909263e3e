#pragma once

#include "store/records.h"

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class CertMgrWidget;
}

// The remembered certificates, those used longest ago first, up to a number the user
// sets; checked certificates can be deleted (their messages stay).
class CertMgrWidget : public QWidget {
    Q_OBJECT

public:
    explicit CertMgrWidget(QWidget* parent = nullptr);
    ~CertMgrWidget() override;

    // "2014-11-03 08:05:09": padded, so the text sorts like the time.
    static QString lastUseText(const DateTime& time);

public Q_SLOTS:
    void slotSelectAll(bool checked);
    void slotDeleteSelect();
    void slotSetMaxShowNumber();
    void slotUpdateCertList(int);

private:
    void fillTable();
    // 0, meaning no limit, for a text that is no number.
    Int maxCertNumber() const;
    void fillRow(int row, const CertPtr& cert);
    CertPtr certOfRow(int row) const;
    void deleteCerts(const IdList& ids);

    std::unique_ptr<Ui::CertMgrWidget> ui_;
};

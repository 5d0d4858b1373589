#pragma once

#include <QMessageBox>
#include <QString>

class QAbstractButton;

// Asks the user whether a page from another site may use the boards. Deny is
// the default, so a stray Return never lets a page in; closing the dialog
// denies too.
class AllowPageDialog : public QMessageBox
{
    Q_OBJECT
public:
    explicit AllowPageDialog(const QString &origin, QWidget *parent = nullptr);

    // "ORIGIN wants to use the boards on this computer"
    static QString question(const QString &origin);

    QString origin() const { return m_origin; }
    QAbstractButton *allowButton() const { return m_allow; }
    QAbstractButton *denyButton() const { return m_deny; }

Q_SIGNALS:
    void answered(const QString &origin, bool allow);

private:
    QString m_origin;
    QAbstractButton *m_allow = nullptr;
    QAbstractButton *m_deny = nullptr;
};

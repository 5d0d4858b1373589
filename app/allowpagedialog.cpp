/*
 * Builds the question box for one origin and turns its closing into a single answered() signal.
 * The answer is a comparison with the Allow button, so whatever else ends the dialog counts as a
 * denial.
 */
#include "allowpagedialog.h"

#include <QPushButton>

AllowPageDialog::AllowPageDialog(const QString &origin, QWidget *parent)
    : QMessageBox(parent)
    , m_origin(origin)
{
    setObjectName(QStringLiteral("allowPageDialog"));
    setWindowTitle(QStringLiteral("boardlink"));
    setIcon(QMessageBox::Question);
    setText(question(origin));
    setInformativeText(
            QStringLiteral("An allowed page can upload programs to the boards and read what "
                           "they send. Allow only a page you trust."));
    m_allow = addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    QPushButton *deny = addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    m_deny = deny;
    setDefaultButton(deny);
    // Escape and the title bar's close button act as Deny.
    setEscapeButton(deny);
    // The agent goes on while the question waits: the window stays usable.
    setWindowModality(Qt::NonModal);
    // The dialog deletes itself once closed, so it must be created with new, never on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &QDialog::finished, this, [this] {
        Q_EMIT answered(m_origin, clickedButton() == m_allow);
    });
}

QString AllowPageDialog::question(const QString &origin)
{
    return origin + QStringLiteral(" wants to use the boards on this computer");
}

#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The udev rule files of the machine, read as text: which rule tags a serial
// device for uaccess (the user at the seat gets an ACL entry), and which one
// hands it to brltty. Only what a diagnosis needs: a rule's line names the
// device's USB identifiers, or its kernel name by a pattern.
class UdevRules
{
public:
    // The folders udev reads, in its order of precedence.
    static QStringList defaultFolders();

    explicit UdevRules(QStringList folders = defaultFolders());

    // The rule file that tags the device for uaccess, or an empty text.
    // `vendor` and `product` are 0 when the device reports none.
    QString uaccessRuleFor(const QString &kernelName, quint16 vendor, quint16 product) const;
    // The brltty rule file that claims the USB device, or an empty text.
    QString brlttyRuleFor(quint16 vendor, quint16 product) const;

private:
    struct File
    {
        QString path;
        QStringList lines; // continued lines joined, comments left out
    };
    // The rule files in order, read once; a file of the same name in an
    // earlier folder replaces the later one, as udev does.
    const QList<File> &files() const;

    QStringList m_folders;
    mutable QList<File> m_files;
    mutable bool m_read = false;
};

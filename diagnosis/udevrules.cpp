/*
 * Searches the text of the udev rule files for a line that names a given device, and answers with
 * the path of the file it is in. Both lookups go through files(), which reads the folders on the
 * first call and keeps the lines, so an object does not see rules changed after that; a new object
 * does. Rules are matched as text, one joined line at a time, and not evaluated as udev would.
 */
#include "udevrules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace {

QString hex4(quint16 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// A rule line with ATTRS{idVendor}=="vvvv" and ATTRS{idProduct}=="pppp", or
// ENV{PRODUCT}=="v/p/*" (brltty's form, with the numbers unpadded).
bool namesDevice(const QString &line, quint16 vendor, quint16 product)
{
    // A device without USB identifiers must match no rule by number; it can still be found by its
    // kernel name.
    if (vendor == 0 && product == 0)
        return false;
    const QString v = hex4(vendor);
    const QString p = hex4(product);
    if (line.contains(QStringLiteral("{idVendor}==\"%1\"").arg(v), Qt::CaseInsensitive)
        && line.contains(QStringLiteral("{idProduct}==\"%1\"").arg(p), Qt::CaseInsensitive))
        return true;
    // For 0403:6001 this is "403/6001/", where the form above looks for "0403" and "6001". The
    // closing slash keeps product 60 from matching a rule for 6001.
    const QString unpadded = QStringLiteral("%1/%2/").arg(vendor, 0, 16).arg(product, 0, 16);
    return line.contains(QStringLiteral("PRODUCT}==\"") + unpadded, Qt::CaseInsensitive);
}

bool namesKernel(const QString &line, const QString &kernelName)
{
    static const QRegularExpression kernel(QStringLiteral("KERNEL==\"([^\"]+)\""));
    const QRegularExpressionMatch match = kernel.match(line);
    if (!match.hasMatch() || kernelName.isEmpty())
        return false;
    // Anchored, so the pattern has to cover the whole name: "ttyACM?" takes ttyACM0 but not
    // ttyACM10.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
            QRegularExpression::wildcardToRegularExpression(match.captured(1))));
    return pattern.match(kernelName).hasMatch();
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    // An unreadable file gives no lines, and at most the first 1 MiB of a file is read.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Continued lines are one rule.
    const QString text = QString::fromUtf8(file.read(1 << 20))
                                 .replace(QStringLiteral("\\\n"), QStringLiteral(" "));
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString rule = line.trimmed();
        if (!rule.isEmpty() && !rule.startsWith(QLatin1Char('#')))
            lines.append(rule);
    }
    return lines;
}

} // namespace

QStringList UdevRules::defaultFolders()
{
    return {QStringLiteral("/etc/udev/rules.d"),
            QStringLiteral("/run/udev/rules.d"),
            QStringLiteral("/usr/local/lib/udev/rules.d"),
            QStringLiteral("/usr/lib/udev/rules.d"),
            QStringLiteral("/lib/udev/rules.d")};
}

UdevRules::UdevRules(QStringList folders)
    : m_folders(std::move(folders))
{}

const QList<UdevRules::File> &UdevRules::files() const
{
    if (m_read)
        return m_files;
    m_read = true;
    QSet<QString> names;
    for (const QString &folder : m_folders) {
        const QFileInfoList entries
                = QDir(folder).entryInfoList({QStringLiteral("*.rules")}, QDir::Files, QDir::Name);
        for (const QFileInfo &entry : entries) {
            // /lib is often a link to /usr/lib: one file, seen once.
            if (names.contains(entry.fileName()))
                continue;
            // The name is taken even if the file turns out empty or unreadable, so an empty file
            // in /etc/udev/rules.d hides its namesake in /usr/lib/udev/rules.d.
            names.insert(entry.fileName());
            m_files.append({entry.filePath(), linesOf(entry.filePath())});
        }
    }
    return m_files;
}

QString UdevRules::uaccessRuleFor(const QString &kernelName, quint16 vendor, quint16 product) const
{
    for (const File &file : files()) {
        for (const QString &line : file.lines) {
            // The tag and the device must stand in the same rule; a tag in one line and the
            // identifiers in another do not count.
            if (!line.contains(QStringLiteral("TAG+=\"uaccess\"")))
                continue;
            if (namesDevice(line, vendor, product) || namesKernel(line, kernelName))
                return file.path;
        }
    }
    return QString();
}

QString UdevRules::brlttyRuleFor(quint16 vendor, quint16 product) const
{
    for (const File &file : files()) {
        if (!QFileInfo(file.path).fileName().contains(QStringLiteral("brltty"),
                                                      Qt::CaseInsensitive))
            continue;
        for (const QString &line : file.lines) {
            if (namesDevice(line, vendor, product))
                return file.path;
        }
    }
    return QString();
}

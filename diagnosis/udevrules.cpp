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
    if (vendor == 0 && product == 0)
        return false;
    const QString v = hex4(vendor);
    const QString p = hex4(product);
    if (line.contains(QStringLiteral("{idVendor}==\"%1\"").arg(v), Qt::CaseInsensitive)
        && line.contains(QStringLiteral("{idProduct}==\"%1\"").arg(p), Qt::CaseInsensitive))
        return true;
    const QString unpadded = QStringLiteral("%1/%2/").arg(vendor, 0, 16).arg(product, 0, 16);
    return line.contains(QStringLiteral("PRODUCT}==\"") + unpadded, Qt::CaseInsensitive);
}

bool namesKernel(const QString &line, const QString &kernelName)
{
    static const QRegularExpression kernel(QStringLiteral("KERNEL==\"([^\"]+)\""));
    const QRegularExpressionMatch match = kernel.match(line);
    if (!match.hasMatch() || kernelName.isEmpty())
        return false;
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
            QRegularExpression::wildcardToRegularExpression(match.captured(1))));
    return pattern.match(kernelName).hasMatch();
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.read(1 << 20));
    // Continued lines are one rule.
    return QString(text)
            .replace(QStringLiteral("\\\n"), QStringLiteral(" "))
            .split(QLatin1Char('\n'));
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

QStringList UdevRules::files() const
{
    QStringList paths;
    QSet<QString> names;
    for (const QString &folder : m_folders) {
        const QFileInfoList entries
                = QDir(folder).entryInfoList({QStringLiteral("*.rules")}, QDir::Files, QDir::Name);
        for (const QFileInfo &entry : entries) {
            // /lib is often a link to /usr/lib: one file, seen once.
            if (names.contains(entry.fileName()))
                continue;
            names.insert(entry.fileName());
            paths.append(entry.filePath());
        }
    }
    return paths;
}

QString UdevRules::uaccessRuleFor(const QString &kernelName, quint16 vendor, quint16 product) const
{
    for (const QString &path : files()) {
        for (const QString &line : linesOf(path)) {
            if (line.trimmed().startsWith(QLatin1Char('#'))
                || !line.contains(QStringLiteral("TAG+=\"uaccess\"")))
                continue;
            if (namesDevice(line, vendor, product) || namesKernel(line, kernelName))
                return path;
        }
    }
    return QString();
}

QString UdevRules::brlttyRuleFor(quint16 vendor, quint16 product) const
{
    for (const QString &path : files()) {
        if (!QFileInfo(path).fileName().contains(QStringLiteral("brltty"), Qt::CaseInsensitive))
            continue;
        for (const QString &line : linesOf(path)) {
            if (!line.trimmed().startsWith(QLatin1Char('#')) && namesDevice(line, vendor, product))
                return path;
        }
    }
    return QString();
}

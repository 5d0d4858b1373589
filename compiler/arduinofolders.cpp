/*
 * Works out where Arduino cores and libraries lie for a user and finds a core among those folders.
 * forUser() builds the ordered lists from the environment, the IDE's preferences and defaults,
 * without looking whether the folders exist. followedBy() chains two sets, and the order decides
 * which core findCore() returns. withLinkTargets() widens a folder list by what its symbolic links
 * point to, for a compile that may read only named folders.
 */
#include "arduinofolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>
#include <QVersionNumber>

#include <algorithm>

namespace {

// Keeps the order, which is the search order. A link to a folder counts as a folder; a dangling
// link is dropped.
QStringList existing(const QStringList &folders)
{
    QStringList found;
    for (const QString &folder : folders) {
        if (QFileInfo(folder).isDir())
            found.append(folder);
    }
    return found;
}

// Compares paths as text, and a folder in both lists keeps its earlier place.
QStringList joined(QStringList first, const QStringList &more)
{
    for (const QString &folder : more) {
        if (!first.contains(folder))
            first.append(folder);
    }
    return first;
}

// The IDE 1.x keeps a sketchbook moved elsewhere in its preferences file.
QString sketchbookPreference(const QString &dataFolder)
{
    QFile file(dataFolder + QStringLiteral("/preferences.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    const QString key = QStringLiteral("sketchbook.path=");
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(key)) {
            const QString path = line.mid(key.size()).trimmed();
            // The first matching line decides. A relative path gives an empty string, just as a
            // missing file does, and forUser() then falls back to ~/Arduino.
            return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
        }
    }
    return {};
}

bool isCore(const QString &folder)
{
    return QFileInfo::exists(folder + QStringLiteral("/platform.txt"))
           && QFileInfo::exists(folder + QStringLiteral("/boards.txt"));
}

// The newest version folder of a Boards Manager install, or empty.
QString newestVersion(const QString &archFolder)
{
    QStringList versions = QDir(archFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Numbers are compared as numbers, so 1.10.0 comes before 1.9.0, which a text sort would
    // reverse. Names with equal numbers, such as 1.0.0-a and 1.0.0-b, fall back to text to keep
    // the order definite.
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) {
        const int order = QVersionNumber::compare(QVersionNumber::fromString(a),
                                                  QVersionNumber::fromString(b));
        return order != 0 ? order > 0 : a > b;
    });
    // A newest folder without the core's two files is passed over for the next older one.
    for (const QString &version : versions) {
        const QString folder = archFolder + QLatin1Char('/') + version;
        if (isCore(folder))
            return folder;
    }
    return {};
}

// VENDOR/hardware/ARCH/VERSION below a packages folder.
constexpr int kLinkDepth = 4;

// Depth 4 lists VENDOR, 3 hardware, 2 ARCH and 1 VERSION, where it stops. Links are recorded but
// not entered, so a link back to a parent cannot cause endless recursion. A dangling link has no
// canonical path and is skipped.
void addLinkTargets(const QString &folder, int depth, QStringList *out)
{
    const QFileInfoList entries
            = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (!target.isEmpty() && !out->contains(target))
                out->append(target);
        } else if (depth > 1) {
            addLinkTargets(entry.filePath(), depth - 1, out);
        }
    }
}

} // namespace

ArduinoFolders ArduinoFolders::forUser(const QProcessEnvironment &environment, const QString &home)
{
    const auto fromEnvironment = [&](const char *name, const QString &fallback) {
        const QString value = environment.value(QLatin1String(name));
        // An unset or relative value counts as absent.
        return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : fallback;
    };
    const QString data
            = fromEnvironment("ARDUINO_DIRECTORIES_DATA", home + QStringLiteral("/.arduino15"));
    // The data folder must be settled first, because the preferences file is read from it. The
    // environment variable below still overrides what that file says.
    QString sketchbook = sketchbookPreference(data);
    if (sketchbook.isEmpty())
        sketchbook = home + QStringLiteral("/Arduino");
    sketchbook = fromEnvironment("ARDUINO_DIRECTORIES_USER", sketchbook);

    ArduinoFolders folders;
    folders.hardware = QStringList{data + QStringLiteral("/packages"),
                                   sketchbook + QStringLiteral("/hardware")};
    folders.libraries = QStringList{sketchbook + QStringLiteral("/libraries")};
    return folders;
}

ArduinoFolders ArduinoFolders::forThisUser()
{
    return forUser(QProcessEnvironment::systemEnvironment(), QDir::homePath());
}

ArduinoFolders ArduinoFolders::followedBy(const ArduinoFolders &more) const
{
    ArduinoFolders folders;
    folders.hardware = joined(hardware, more.hardware);
    folders.libraries = joined(libraries, more.libraries);
    return folders;
}

QStringList ArduinoFolders::existingHardware() const
{
    return existing(hardware);
}

QStringList ArduinoFolders::existingLibraries() const
{
    return existing(libraries);
}

ArduinoFolders::Core ArduinoFolders::findCore(const QString &vendor,
                                              const QString &architecture) const
{
    // Folder order outranks version: 1.0.0 in the first folder wins over 2.0.0 in the second.
    // Within one folder the sketchbook layout is tried before the packages layout.
    for (const QString &folder : hardware) {
        const QString sketchbookCore
                = folder + QLatin1Char('/') + vendor + QLatin1Char('/') + architecture;
        if (isCore(sketchbookCore))
            return {folder, sketchbookCore};
        const QString installed = newestVersion(folder + QLatin1Char('/') + vendor
                                                + QStringLiteral("/hardware/") + architecture);
        if (!installed.isEmpty())
            return {folder, installed};
    }
    return {};
}

QStringList ArduinoFolders::withLinkTargets(const QStringList &folders)
{
    QStringList paths;
    for (const QString &folder : folders) {
        // A core that was not found leaves an empty folder name in the list, and QDir would take
        // that as the current directory.
        if (folder.isEmpty())
            continue;
        // The path as given stays beside its real one, since the compile command names the former.
        paths.append(folder);
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (!real.isEmpty() && !paths.contains(real))
            paths.append(real);
        addLinkTargets(real.isEmpty() ? folder : real, kLinkDepth, &paths);
    }
    return paths;
}

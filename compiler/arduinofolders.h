#pragma once

#include <QString>
#include <QStringList>

class QProcessEnvironment;

// Where board cores and libraries sit on this computer, each list in the
// order it is searched: the folders the settings name first, then the ones
// the Arduino IDE and arduino-cli install into for this user.
class ArduinoFolders
{
public:
    // Folders arduino-builder takes with -hardware: a sketchbook's hardware
    // folder (VENDOR/ARCH/platform.txt) or a Boards Manager packages folder
    // (VENDOR/hardware/ARCH/VERSION/platform.txt).
    QStringList hardware;
    // Folders with one library in each subfolder.
    QStringList libraries;

    // Where a core was found: the -hardware folder that holds it and the
    // core's own folder (the newest version in a packages folder).
    struct Core
    {
        QString hardwareFolder;
        QString path;
        bool found() const { return !path.isEmpty(); }
    };

    // The user's folders: the Boards Manager's packages folder in the data
    // folder ($ARDUINO_DIRECTORIES_DATA, else ~/.arduino15), and the
    // sketchbook's hardware and libraries folders ($ARDUINO_DIRECTORIES_USER,
    // else the IDE's sketchbook.path preference, else ~/Arduino). Whether or
    // not they exist.
    static ArduinoFolders forUser(const QProcessEnvironment &environment, const QString &home);
    static ArduinoFolders forThisUser();

    // These folders followed by `more`'s, each once.
    ArduinoFolders followedBy(const ArduinoFolders &more) const;

    // The folders that exist: arduino-builder refuses a missing one.
    QStringList existingHardware() const;
    QStringList existingLibraries() const;

    Core findCore(const QString &vendor, const QString &architecture) const;

    // `folders` with the targets of the links inside them (a library linked
    // into the sketchbook, a core version linked into a packages folder, the
    // folder itself a link), down to a packages folder's version folders:
    // what a compile confined to read these folders must be let read.
    static QStringList withLinkTargets(const QStringList &folders);
};

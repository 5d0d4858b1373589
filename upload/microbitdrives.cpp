/*
 * Finds the MICROBIT drive of a board's port by comparing the USB device behind the port with the
 * one behind each drive. forPort hands choose() the current volumes and topology. choose() returns
 * at the first match and otherwise falls back to the first drive not ruled out.
 */
#include "microbitdrives.h"

#include "usbtopology.h"

#include <QStringList>

#include <vector>

MicrobitDrives::Choice MicrobitDrives::forPort(const QString &port)
{
    return choose(port, VolumeSource::instance()->volumes(), *UsbTopology::instance());
}

MicrobitDrives::Choice MicrobitDrives::choose(const QString &port,
                                              const QList<VolumeInfo> &volumes,
                                              const UsbTopology &topology)
{
    const QString portDevice = topology.deviceOfPort(port);
    Choice choice;
    QStringList roots;
    std::vector<VolumeInfo> unknown; // drives that may be the port's
    for (const VolumeInfo &volume : volumes) {
        if (volume.name != QLatin1String("MICROBIT"))
            continue;
        roots.append(volume.rootPath);
        const QString driveDevice = topology.deviceOfDrive(volume.device);
        // Two unknown devices are both empty and would compare equal, so an empty port device must
        // not match.
        if (!portDevice.isEmpty() && driveDevice == portDevice) {
            choice.drive = volume;
            choice.matched = true;
            return choice;
        }
        // A mismatch proves a drive to be another board's only when both devices are known;
        // otherwise it stays a candidate.
        if (portDevice.isEmpty() || driveDevice.isEmpty())
            unknown.push_back(volume);
    }
    // With no MICROBIT drive mounted the note stays empty, which is how findDrive recognises that
    // case.
    if (unknown.empty()) {
        if (!roots.isEmpty())
            choice.note = QStringLiteral("the MICROBIT drives mounted (%1) belong to other boards "
                                         "than the one on %2, whose drive is not mounted")
                                  .arg(roots.join(QStringLiteral(", ")), port);
        return choice;
    }
    choice.drive = unknown.front();
    // Counts the ruled-out drives too: one of another board's plus one unknown still gives a note,
    // while a single unmatched drive gives none.
    if (roots.size() > 1)
        choice.note = QStringLiteral("%1 MICROBIT drives are mounted (%2) and the agent could not "
                                     "tell which one belongs to the board on %3 (%4), so it used "
                                     "the first not known to be another board's, %5")
                              .arg(roots.size())
                              .arg(roots.join(QStringLiteral(", ")),
                                   port.isEmpty() ? QStringLiteral("no port") : port,
                                   portDevice.isEmpty()
                                           ? QStringLiteral("no USB device found for the port")
                                           : QStringLiteral("no USB device found for the drive"),
                                   choice.drive->rootPath);
    return choice;
}

/*
 * Tells a V1 from a V2 by the text of a drive's DETAILS.TXT. versionOnDrive reads the file up to
 * its limit, and versionOf finds the ID line and has its first four digits mapped to a version.
 * Whatever does not fit on the way ends as Unknown.
 */
#include "microbitdetails.h"

#include "drivefolder.h"

#include <QList>

namespace {

bool allHexDigits(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    // The loop finds no fault in an empty text, so that case is refused here.
    return !text.isEmpty();
}

MicrobitDetails::Version versionOfBoardId(uint boardId)
{
    // 9900 is V1.3 and 9901 V1.5; 9903 (reserved) and 9904 are V2.00, 9905
    // V2.20 and 9906 V2.21.
    if (boardId == 0x9900 || boardId == 0x9901)
        return MicrobitDetails::Version::V1;
    // 9902 lies between the two groups and ends as Unknown.
    if (boardId >= 0x9903 && boardId <= 0x9906)
        return MicrobitDetails::Version::V2;
    return MicrobitDetails::Version::Unknown;
}

} // namespace

MicrobitDetails::Version MicrobitDetails::versionOf(const QByteArray &details)
{
    static const QByteArray key("Unique ID:");
    const QList<QByteArray> lines = details.split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith(key))
            continue;
        const QByteArray id = line.mid(key.size()).trimmed(); // drops the CR as well
        // The first line with the key decides; a malformed ID is not searched past.
        if (id.size() < 4 || !allHexDigits(id))
            return Version::Unknown;
        return versionOfBoardId(id.left(4).toUInt(nullptr, 16));
    }
    return Version::Unknown;
}

MicrobitDetails::Version MicrobitDetails::versionOnDrive(const QString &root)
{
    const std::optional<DriveFolder::File> file
            = DriveFolder::readFile(root, fileName(), kReadLimit);
    return file ? versionOf(file->content) : Version::Unknown;
}

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The compiler's messages as the user who sent the sketch can follow them:
// the sketch's files as "sketch/NAME" (where the page's sketch is
// "sketch/sketch.ino"), a path the sketch names relative to it as written
// ("../x.h", never through the server's build folder), a library's files
// relative to the folder of libraries ("Servo/src/Servo.h"), and none of the
// server's request folder.
class CompilerOutput
{
public:
    static QByteArray
    forUser(QByteArray text, const QString &requestFolder, const QStringList &libraryFolders);
};

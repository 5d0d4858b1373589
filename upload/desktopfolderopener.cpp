#include "desktopfolderopener.h"

#include "uploadlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

void DesktopFolderOpener::open(const QString &dir) const
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app) {
        qCDebug(lcUpload).noquote() << "no desktop to show" << dir;
        return;
    }
    // Callers sit on upload threads; the desktop services belong to the GUI thread.
    QMetaObject::invokeMethod(
            app,
            [dir] { QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); },
            Qt::QueuedConnection);
}

/*
 * Builds the JSON that shows which boards can be compiled for, which folders are searched and how
 * compiles are confined. json() goes through the configured recipes, adds warm-up results where
 * there are any, and takes the rest from the two helpers above it. It reads the settings and the
 * warm-up state without changing either.
 */
#include "boardsreport.h"

#include "compilesettings.h"
#include "corewarmup.h"
#include "mountjail.h"
#include "sandbox.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Missing folders are listed too, with exists false, so a reader can see where a core was looked
// for in vain.
QJsonArray folders(const QStringList &paths)
{
    QJsonArray list;
    for (const QString &path : paths)
        list.append(QJsonObject{{QStringLiteral("path"), path},
                                {QStringLiteral("exists"), QFileInfo(path).isDir()}});
    return list;
}

// How compiles are confined, for whoever wonders what a sketch can see.
QJsonObject sandboxReport(const CompileSettings &settings)
{
    // Check mode settles this without asking for the Landlock version.
    const bool landlock
            = settings.sandbox != CompileSettings::Sandbox::Check && Sandbox::abiVersion() > 0;
    QString reason;
    // Asked only when Landlock is in use. The reason it fills in appears in the detail text only
    // if the mount namespace is unavailable.
    const bool ownRoot = landlock && MountJail::available(&reason);
    const QString detail
            = !landlock ? QStringLiteral(
                      "sketches are checked instead: no Landlock, or --sandbox check")
              : ownRoot ? QStringLiteral("each compile sees only the folders it may read")
                        : QStringLiteral("no mount namespace (%1): a sketch can tell whether a path"
                                         " outside its folders exists")
                                  .arg(reason);
    return {{QStringLiteral("landlock"), landlock},
            {QStringLiteral("mountNamespace"), ownRoot},
            {QStringLiteral("detail"), detail}};
}

} // namespace

QByteArray BoardsReport::json(const CompileSettings &settings, const CoreWarmUp *warmUp)
{
    QJsonArray boards;
    for (auto it = settings.boards.cbegin(); it != settings.boards.cend(); ++it) {
        const BoardRecipe &recipe = it.value();
        // Availability is derived from the recipe's unavailable text, so the flag and the
        // explanation cannot disagree. Optional keys are left out when they have nothing to say,
        // rather than sent empty.
        QJsonObject board{{QStringLiteral("name"), it.key()},
                          {QStringLiteral("available"), recipe.unavailable.isEmpty()}};
        if (!recipe.description.isEmpty())
            board.insert(QStringLiteral("description"), recipe.description);
        if (!recipe.unavailable.isEmpty())
            board.insert(QStringLiteral("unavailable"), recipe.unavailable);
        // Boards that take no part in the warm-up get no warmUp key.
        if (warmUp && warmUp->boards().contains(it.key())) {
            board.insert(QStringLiteral("warmUp"), CoreWarmUp::stateName(warmUp->state(it.key())));
            const QString failure = warmUp->failure(it.key());
            if (!failure.isEmpty())
                board.insert(QStringLiteral("warmUpFailure"), failure);
        }
        boards.append(board);
    }
    // Without a warm-up, warm is true at once, as there is nothing to wait for; the null test must
    // stay ahead of done().
    const QJsonObject report{
            {QStringLiteral("boards"), boards},
            {QStringLiteral("warm"), !warmUp || warmUp->done()},
            {QStringLiteral("hardwareFolders"), folders(settings.arduino.hardware)},
            {QStringLiteral("librariesFolders"), folders(settings.arduino.libraries)},
            {QStringLiteral("sandbox"), sandboxReport(settings)},
    };
    return QJsonDocument(report).toJson();
}

/*
 * Merges the allowed origins of three sources into one list in memory and edits the user's share
 * of it on disk. readAll() builds the list, and setEntries() swaps it in under the lock and
 * announces the change. allow() and forget() check a page against the list, rewrite the user's
 * file through editUserList() and then reload(), so the list follows what the files hold. Lookups
 * compare whole texts, so a key must have its normal spelling before it is looked up.
 */
#include "allowedorigins.h"

#include "optionsource.h"
#include "origin.h"
#include "originslog.h"
#include "settings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QReadLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QWriteLocker>

#include <algorithm>

namespace {

const QString kKey = QStringLiteral("allow-origin");

// A missing file simply has no entries. One that QSettings cannot parse is ignored whole, with a
// warning, so the other sources still count.
QStringList readFile(const QString &file)
{
    if (file.isEmpty() || !QFileInfo::exists(file))
        return {};
    const QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        qCWarning(lcOrigins).noquote() << "cannot read the allowed pages of" << file;
        return {};
    }
    return OptionSource::iniValues(ini, kKey);
}

} // namespace

// readAll() uses the three source members, so m_entries must stay declared after them: members are
// initialised in the order of their declaration.
AllowedOrigins::AllowedOrigins(const QStringList &adminFiles,
                               const QString &userFile,
                               const QStringList &commandLine,
                               QObject *parent)
    : QObject(parent)
    , m_adminFiles(adminFiles)
    , m_userFile(userFile)
    , m_commandLine(commandLine)
    , m_entries(readAll())
{}

std::shared_ptr<AllowedOrigins> AllowedOrigins::forSettings(const Settings &settings)
{
    return std::make_shared<AllowedOrigins>(
            defaultAdminFiles(), settings.configFile, settings.commandLineOrigins);
}

QStringList AllowedOrigins::defaultAdminFiles()
{
    const QString own = QDir::cleanPath(
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    QStringList files;
    const QStringList folders
            = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString &folder : folders) {
        // The user's own folder is among the standard locations. Were it kept, the user's entries
        // there would be read as the administrator's and forget() would refuse them. Both paths
        // are cleaned first, so a trailing slash makes no difference.
        if (QDir::cleanPath(folder) != own)
            files.append(QDir::cleanPath(folder) + QStringLiteral("/boardlink/agent.ini"));
    }
    return files;
}

QString AllowedOrigins::sourceName(Source source)
{
    switch (source) {
    case Source::Administrator:
        return QStringLiteral("administrator");
    case Source::User:
        return QStringLiteral("user");
    case Source::CommandLine:
        break;
    }
    return QStringLiteral("command line");
}

// The star is taken out first because Origin::normalized() refuses it, having neither scheme nor
// host. Callers test the result with isNull(); `error` is written only on failure.
QString AllowedOrigins::entryKey(const QString &text, QString *error)
{
    if (text.trimmed() == QLatin1String("*"))
        return QStringLiteral("*");
    return Origin::normalized(text, error);
}

QString AllowedOrigins::administratorFile() const
{
    return m_adminFiles.isEmpty() ? QStringLiteral("the system-wide agent.ini")
                                  : m_adminFiles.first();
}

bool AllowedOrigins::isAllowed(const QString &origin) const
{
    const QReadLocker locker(&m_lock);
    for (const Entry &entry : m_entries) {
        if (entry.origin == origin || entry.origin == QLatin1String("*"))
            return true;
    }
    return false;
}

QList<AllowedOrigins::Entry> AllowedOrigins::entries() const
{
    const QReadLocker locker(&m_lock);
    return m_entries;
}

std::optional<AllowedOrigins::Entry> AllowedOrigins::entryFor(const QString &key) const
{
    const QReadLocker locker(&m_lock);
    for (const Entry &entry : m_entries) {
        if (entry.origin == key)
            return entry;
    }
    return std::nullopt;
}

QList<AllowedOrigins::Entry> AllowedOrigins::readAll() const
{
    QList<Entry> entries;
    const auto add = [&entries](const QString &text, Source source, const QString &file) {
        QString error;
        const QString key = entryKey(text, &error);
        // Blank items are dropped silently; any other text that is no origin is dropped with a
        // warning, and the rest of its source is still read.
        if (key.isNull()) {
            if (!text.trimmed().isEmpty())
                qCWarning(lcOrigins).noquote()
                        << "ignoring an allowed page of the"
                        << sourceName(source) + (file.isEmpty() ? QString() : " in " + file) + ':'
                        << error;
            return;
        }
        // A page in both an administrator's file and the user's is held once, as the
        // administrator's, which is why forget() then refuses it.
        for (const Entry &entry : qAsConst(entries)) {
            if (entry.origin == key)
                return; // the first source that lists it names it
        }
        entries.append({key, source, file});
    };
    for (const QString &file : m_adminFiles) {
        for (const QString &text : readFile(file))
            add(text, Source::Administrator, file);
    }
    for (const QString &text : readFile(m_userFile))
        add(text, Source::User, m_userFile);
    for (const QString &text : m_commandLine)
        add(text, Source::CommandLine, QString());
    return entries;
}

void AllowedOrigins::setEntries(const QList<Entry> &entries)
{
    {
        // The lock ends with this block, before the signal. It is not recursive, so a directly
        // connected slot that calls entries() would otherwise wait for ever on its own thread.
        const QWriteLocker locker(&m_lock);
        if (m_entries == entries)
            return;
        m_entries = entries;
    }
    Q_EMIT changed();
}

void AllowedOrigins::reload()
{
    setEntries(readAll());
}

bool AllowedOrigins::allow(const QString &origin, QString *error)
{
    QString unread;
    // Gives the messages somewhere to go when the caller passed null, so the code below and
    // editUserList() can write *error unchecked.
    if (!error)
        error = &unread;
    // Normalised directly, not through entryKey(), so "*" fails here as no origin.
    const QString key = Origin::normalized(origin, error);
    if (key.isNull())
        return false;
    QString reason;
    switch (Origin::trustOf(key, &reason)) {
    case Origin::Trust::Local:
        return true; // this machine's own pages need no entry
    case Origin::Trust::NotAskable:
        *error = QStringLiteral("%1 cannot be allowed by a user: %2; an administrator can list "
                                "it in %3")
                         .arg(key, reason, administratorFile());
        return false;
    case Origin::Trust::Askable:
        break;
    }
    // An entry from any source will do, so the user's file does not repeat a page that is already
    // listed.
    if (entryFor(key))
        return true;
    if (!editUserList([&key](QStringList &list) { list.append(key); }, error))
        return false;
    reload();
    return true;
}

bool AllowedOrigins::forget(const QString &origin, QString *error)
{
    QString unread;
    if (!error)
        error = &unread;
    // Through entryKey(), unlike allow(), so a "*" that stands in the user's file can be
    // forgotten.
    const QString key = entryKey(origin, error);
    if (key.isNull())
        return false;
    const std::optional<Entry> found = entryFor(key);
    if (!found) {
        *error = Origin::isLoopbackOrigin(key)
                         ? QStringLiteral("%1 is served from this computer and always allowed")
                                   .arg(key)
                         : QStringLiteral("%1 is not on the user's list of allowed pages").arg(key);
        return false;
    }
    switch (found->source) {
    case Source::Administrator:
        *error = QStringLiteral("%1 is allowed by the administrator in %2; only the "
                                "administrator can remove it")
                         .arg(key, found->file);
        return false;
    case Source::CommandLine:
        *error = QStringLiteral("%1 is allowed by --allow-origin for this run only").arg(key);
        return false;
    case Source::User:
        break;
    }
    const auto edit = [&key](QStringList &list) {
        list.erase(std::remove_if(list.begin(),
                                  list.end(),
                                  [&key](const QString &text) {
                                      QString ignored;
                                      return entryKey(text, &ignored) == key;
                                  }),
                   list.end());
    };
    if (!editUserList(edit, error))
        return false;
    // Reads all sources again, so a page that the command line lists as well comes back as that
    // source's entry and stays allowed for this run.
    reload();
    return true;
}

// `error` must not be null here. The steps run from checking to writing, and when one fails the
// callers return before reload(), so the list in memory stays as it was.
bool AllowedOrigins::editUserList(const std::function<void(QStringList &)> &edit, QString *error)
{
    if (m_userFile.isEmpty()) {
        *error = QStringLiteral("there is no settings file to keep the user's pages in");
        return false;
    }
    const QFileInfo info(m_userFile);
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    QSettings ini(m_userFile, QSettings::IniFormat);
    // A file that could not be read would lose its other settings when written.
    if (ini.status() != QSettings::NoError || (info.exists() && !info.isReadable())) {
        *error = QStringLiteral("cannot read %1").arg(m_userFile);
        return false;
    }
    QStringList list = OptionSource::iniValues(ini, kKey);
    edit(list);
    // Empty items go, and when nothing is left the key itself is removed instead of being written
    // with an empty value.
    list.removeAll(QString());
    if (list.isEmpty())
        ini.remove(kKey);
    else
        ini.setValue(kKey, list);
    // Writes now, so that status() can tell of a failure and the reload that follows reads the new
    // file. Otherwise QSettings would write at a later time of its own.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write %1").arg(m_userFile);
        return false;
    }
    return true;
}

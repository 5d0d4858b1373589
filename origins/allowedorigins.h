#pragma once

#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <optional>

#include <functional>
#include <memory>

class Settings;

// The pages the user or an administrator allowed besides this machine's own,
// each with where it came from. The administrator's files are read first and
// cannot be changed from here; the user's entries live in the user's INI
// file and change at once when the user allows or forgets a page. Read from
// any thread; changed on the thread that owns it.
class AllowedOrigins : public QObject
{
    Q_OBJECT
public:
    enum class Source { Administrator, User, CommandLine };
    struct Entry
    {
        QString origin; // as a browser sends it, or "*"
        Source source;
        QString file; // the INI file it was read from; empty for the command line

        bool operator==(const Entry &other) const
        {
            return origin == other.origin && source == other.source && file == other.file;
        }
    };

    // `adminFiles`: system-wide INI files, most important first; `userFile`:
    // the user's INI file, rewritten by allow() and forget();
    // `commandLine`: --allow-origin values, for this run only.
    AllowedOrigins(const QStringList &adminFiles,
                   const QString &userFile,
                   const QStringList &commandLine,
                   QObject *parent = nullptr);

    // The agent's list: the administrator's files, the user's INI file
    // (settings.configFile) and this run's --allow-origin values.
    static std::shared_ptr<AllowedOrigins> forSettings(const Settings &settings);
    // The system-wide agent.ini files of the platform's configuration
    // folders (XDG_CONFIG_DIRS on Linux), without the user's own folder.
    static QStringList defaultAdminFiles();
    static QString sourceName(Source source); // "administrator", "user", "command line"
    // How `text` is listed: "*" as it is, anything else as a browser sends
    // it (Origin::normalized); a null text with `error` set when neither.
    static QString entryKey(const QString &text, QString *error = nullptr);

    // Listed exactly, or "*" listed; this machine's own pages are the
    // OriginPolicy's to allow.
    bool isAllowed(const QString &origin) const;
    QList<Entry> entries() const;
    // The entry that lists `key` (an entryKey()), if any.
    std::optional<Entry> entryFor(const QString &key) const;
    QString userFile() const { return m_userFile; }
    // Where an administrator lists what no user may allow, for messages.
    QString administratorFile() const;

    // Adds `origin` (normalised to a browser's form) to the user's list and
    // writes the user's file. False with `error` set when it is not an
    // origin, when only an administrator may list it (Origin::trustOf)
    // or when the file cannot be written; true (and nothing written) when it
    // is allowed already or is this machine's own. `error` may be null.
    bool allow(const QString &origin, QString *error);
    // Removes the user's entry for `origin`. False with `error` set when the
    // user has no such entry, e.g. when only an administrator listed it.
    bool forget(const QString &origin, QString *error);
    // Reads the files again, after another process changed them.
    void reload();

Q_SIGNALS:
    void changed();

private:
    QList<Entry> readAll() const;
    // Rewrites the user's allow-origin list with `edit` applied to it.
    bool editUserList(const std::function<void(QStringList &)> &edit, QString *error);
    void setEntries(const QList<Entry> &entries);

    mutable QReadWriteLock m_lock;
    QStringList m_adminFiles;
    QString m_userFile;
    QStringList m_commandLine;
    QList<Entry> m_entries;
};

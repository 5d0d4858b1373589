/*
 * Checks how AllowedOrigins merges the administrator's files, the user's file and the command line
 * into one list, and how changes to it reach disk and listeners. Tests write real INI files
 * through OriginListFile in a temporary folder, build the list from them, then call allow(),
 * forget() or reload(). They compare three things afterwards: the entries in memory, the user's
 * file, and the number of changed signals. An OriginPolicy that shares the list shows that
 * decisions follow it without being rebuilt.
 */
#include "allowedorigins.h"
#include "originlistfile.h"
#include "originpolicy.h"
#include "settings.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Source = AllowedOrigins::Source;

// The administrator's, the user's and the command line's pages as one list.
class tst_AllowedOrigins : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void administratorFirstAndNotRemovable();
    void allowPersistsAcrossRestarts();
    void refusedChanges_data();
    void refusedChanges();
    void reloadFollowsAnotherProcess();
    void administratorFilesFromTheConfigFolders();

private:
    static QString describe(const QList<AllowedOrigins::Entry> &entries);

    // Replaced by each init(), which deletes the previous folder and what the last test or data
    // row left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Paths only: init() creates none of these files, so a test that writes none starts with them
    // missing.
    QString m_admin1, m_admin2, m_user;
};

// Qt Test runs this before each test function and each data row, so no row sees another's files.
void tst_AllowedOrigins::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_admin1 = m_dir->filePath("etc1/boardlink/agent.ini");
    m_admin2 = m_dir->filePath("etc2/boardlink/agent.ini");
    m_user = m_dir->filePath("home/boardlink/agent.ini");
}

// Puts one entry on each line in list order, so a single comparison covers order, source and file.
// ".../etc1/boardlink/agent.ini" is shown as "etc1", the third part from the end.
QString tst_AllowedOrigins::describe(const QList<AllowedOrigins::Entry> &entries)
{
    QStringList lines;
    for (const AllowedOrigins::Entry &entry : entries) {
        // The folder above "boardlink", or "-" for no file.
        const QString folder
                = entry.file.isEmpty() ? QString("-") : entry.file.section('/', -3, -3);
        lines.append(entry.origin + ' ' + AllowedOrigins::sourceName(entry.source) + ' ' + folder);
    }
    return lines.join('\n');
}

void tst_AllowedOrigins::administratorFirstAndNotRemovable()
{
    // The lists overlap on purpose: school is in both administrator files, both is in the first
    // one and in the user's, and the user's holds mine in two spellings.
    OriginListFile::write(m_admin1, {"https://school.example", "https://both.example"});
    OriginListFile::write(m_admin2, {"https://district.example", "https://school.example"});
    OriginListFile::write(
            m_user, {"https://both.example", "HTTPS://Mine.example/", "https://mine.example"});
    AllowedOrigins origins({m_admin1, m_admin2},
                           m_user,
                           {"https://cli.example", "https://mine.example", "not an origin"});

    // Each origin once, named by the first source that lists it, typed forms
    // as a browser sends them; what is no origin is left out.
    QCOMPARE(describe(origins.entries()),
             QString("https://school.example administrator etc1\n"
                     "https://both.example administrator etc1\n"
                     "https://district.example administrator etc2\n"
                     "https://mine.example user home\n"
                     "https://cli.example command line -"));
    QVERIFY(origins.isAllowed("https://both.example"));
    QVERIFY(!origins.isAllowed("https://other.example"));

    QSignalSpy changed(&origins, &AllowedOrigins::changed);
    // Kept to show below that the refused removals leave the user's file as it was.
    const QStringList userList = OriginListFile::read(m_user);
    // The second of these is on the user's list too, but the administrator's entry decides: the
    // call fails as a whole and the user's line stays. The error names the first file that lists
    // the origin.
    for (const char *origin : {"https://school.example", "https://both.example"}) {
        QString error;
        QVERIFY(!origins.forget(origin, &error));
        QVERIFY2(error.contains("administrator") && error.contains(m_admin1), qPrintable(error));
    }
    QString error;
    QVERIFY(!origins.forget("https://cli.example", &error));
    // A command line entry lives in no file, so the message points to the option instead.
    QVERIFY2(error.contains("--allow-origin"), qPrintable(error));
    QCOMPARE(OriginListFile::read(m_user), userList);
    QVERIFY(origins.isAllowed("https://school.example"));
    QCOMPARE(changed.count(), 0);

    // The user's own entry goes, with every spelling of it.
    QVERIFY2(origins.forget("https://MINE.example", &error), qPrintable(error));
    QCOMPARE(OriginListFile::read(m_user), QStringList{"https://both.example"});
    QCOMPARE(changed.count(), 1);
    // The command line still lists it, for this run.
    QCOMPARE(origins.entries().last().origin, QString("https://mine.example"));
    QCOMPARE(origins.entries().last().source, Source::CommandLine);
}

void tst_AllowedOrigins::allowPersistsAcrossRestarts()
{
    // The extra event-port key stands for the user's other settings, which must survive each
    // rewrite of the list.
    OriginListFile::write(m_user, {"https://old.example"}, {{"event-port", 3235}});
    // Shared, because the policy below holds the same list and has to see its later changes.
    auto origins = std::make_shared<AllowedOrigins>(QStringList{m_admin1}, m_user, QStringList{});
    const OriginPolicy policy(origins);
    QSignalSpy changed(origins.get(), &AllowedOrigins::changed);
    QVERIFY(!policy.isAllowed("https://ide.example"));

    QString error;
    QVERIFY2(origins->allow("HTTPS://IDE.example/", &error), qPrintable(error));
    QCOMPARE(changed.count(), 1);
    QVERIFY(policy.isAllowed("https://ide.example")); // at once, no new policy
    // The new origin is added after the old one, in normalised form and not as typed.
    QCOMPARE(OriginListFile::read(m_user),
             (QStringList{"https://old.example", "https://ide.example"}));
    QCOMPARE(QSettings(m_user, QSettings::IniFormat).value("event-port").toInt(), 3235);

    // Allowed already, or this machine's own: nothing to write.
    QVERIFY(origins->allow("https://ide.example", &error));
    QVERIFY(origins->allow("http://localhost:3000", &error));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(OriginListFile::read(m_user).size(), 2);

    // A restart reads it back as the user's.
    AllowedOrigins restarted({m_admin1}, m_user, {});
    QCOMPARE(describe(restarted.entries()),
             QString("https://old.example user home\nhttps://ide.example user home"));

    QVERIFY2(origins->forget("https://old.example", &error), qPrintable(error));
    QVERIFY2(origins->forget("https://ide.example", &error), qPrintable(error));
    QVERIFY(!policy.isAllowed("https://ide.example"));
    // Removing the last origin takes the key out altogether instead of leaving an empty list, and
    // event-port stays.
    QVERIFY(!QSettings(m_user, QSettings::IniFormat).contains("allow-origin"));
    QCOMPARE(QSettings(m_user, QSettings::IniFormat).value("event-port").toInt(), 3235);
    QVERIFY(AllowedOrigins({m_admin1}, m_user, {}).entries().isEmpty());

    // The first page a user allows makes the folder and the file.
    const QString fresh = m_dir->filePath("fresh/boardlink/agent.ini");
    QVERIFY2(AllowedOrigins({}, fresh, {}).allow("https://ide.example", &error), qPrintable(error));
    QCOMPARE(OriginListFile::read(fresh), QStringList{"https://ide.example"});
}

void tst_AllowedOrigins::refusedChanges_data()
{
    QTest::addColumn<bool>("allow"); // else forget
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("userFile"); // relative to the folder; "": none
    QTest::addColumn<QString>("mentions");
    // Plain http is refused to the user except for this machine's own pages, and the message says
    // who may still list it.
    QTest::newRow("allow plain http elsewhere") << true << "http://ide.example"
                                                << "home/a.ini"
                                                << "administrator can list it";
    // Browsers send "null" for pages without an origin of their own, so it would not name one
    // page.
    QTest::newRow("allow null") << true << "null"
                                << "home/a.ini"
                                << "administrator can list it";
    // Refused through allow(), although "*" written into the file is honoured, as
    // reloadFollowsAnotherProcess() shows.
    QTest::newRow("allow star") << true << "*"
                                << "home/a.ini"
                                << "no origin";
    QTest::newRow("allow a path") << true << "https://ide.example/app"
                                  << "home/a.ini"
                                  << "path";
    QTest::newRow("allow, no user file") << true << "https://ide.example"
                                         << ""
                                         << "no settings";
    // refusedChanges() creates a plain file named "file", so no folder of that name can be made
    // and the write fails.
    QTest::newRow("allow, folder is a file") << true << "https://ide.example"
                                             << "file/agent.ini"
                                             << "cannot create";
    QTest::newRow("forget what is not listed") << false << "https://ide.example"
                                               << "home/a.ini"
                                               << "not on the user's list";
    // Localhost is allowed without being on a list, so there is no entry to take away.
    QTest::newRow("forget this machine's own") << false << "http://localhost"
                                               << "home/a.ini"
                                               << "always allowed";
}

void tst_AllowedOrigins::refusedChanges()
{
    QFETCH(bool, allow);
    QFETCH(QString, origin);
    QFETCH(QString, userFile);
    QFETCH(QString, mentions);
    QFile plain(m_dir->filePath("file"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // filePath() would make a non-empty path even of an empty name, and the row without a user
    // file would then have one.
    const QString file = userFile.isEmpty() ? QString() : m_dir->filePath(userFile);
    AllowedOrigins origins({}, file, {});
    QSignalSpy changed(&origins, &AllowedOrigins::changed);
    QString error;
    QVERIFY(!(allow ? origins.allow(origin, &error) : origins.forget(origin, &error)));
    QVERIFY2(error.contains(mentions), qPrintable(error));
    // A refused change must not leave a file behind; the row without a path has nothing to look
    // for.
    QVERIFY(!file.isEmpty() ? !QFile::exists(file) : true);
    QCOMPARE(changed.count(), 0);
    QVERIFY(origins.entries().isEmpty());
}

void tst_AllowedOrigins::reloadFollowsAnotherProcess()
{
    auto origins = std::make_shared<AllowedOrigins>(QStringList{m_admin1}, m_user, QStringList{});
    const OriginPolicy policy(origins);
    QSignalSpy changed(origins.get(), &AllowedOrigins::changed);

    // Another agent process, e.g. the command line's, writes the same file.
    QString error;
    // A second, short-lived list on the same files plays the other process.
    QVERIFY2(AllowedOrigins({m_admin1}, m_user, {}).allow("https://ide.example", &error),
             qPrintable(error));
    OriginListFile::write(m_admin1, {"https://school.example"});
    // Writing the files changes nothing in a list that is already loaded; only reload() reads them
    // again.
    QVERIFY(!policy.isAllowed("https://ide.example"));
    origins->reload();
    // Two files changed, but one reload gives one signal.
    QCOMPARE(changed.count(), 1);
    QVERIFY(policy.isAllowed("https://ide.example"));
    QVERIFY(policy.isAllowed("https://school.example"));
    origins->reload(); // nothing new
    QCOMPARE(changed.count(), 1);

    // "*" in a file lets every page in, as on the command line.
    OriginListFile::write(m_user, {"*"});
    origins->reload();
    QVERIFY(policy.isAllowed("http://anything.example"));
    // forget() accepts the "*" that allow() refuses, so a user can take back an entry that was
    // written by hand.
    QVERIFY2(origins->forget("*", &error), qPrintable(error));
    QVERIFY(!policy.isAllowed("http://anything.example"));
}

void tst_AllowedOrigins::administratorFilesFromTheConfigFolders()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no XDG_CONFIG_DIRS: the administrator's files are in Qt's ProgramData "
          "folders");
#endif
    const QString home = m_dir->filePath("home");
    qputenv("XDG_CONFIG_HOME", home.toUtf8());
    // The colon separates the folders, and their order decides which administrator file comes
    // first. These variables stay set for the rest of the process; this test is declared last.
    qputenv("XDG_CONFIG_DIRS", (m_dir->filePath("etc1") + ':' + m_dir->filePath("etc2")).toUtf8());
    QCOMPARE(AllowedOrigins::defaultAdminFiles(), (QStringList{m_admin1, m_admin2}));

    // The agent's settings build the list: the administrator's files, the
    // user's INI file (the default one, not there yet) and --allow-origin.
    OriginListFile::write(m_admin1, {"https://school.example"});
    QCommandLineParser parser;
    Settings::addOptions(parser);
    // parse() reports bad options by returning false, where process() would end the test program.
    // The first item is the program name and is not read as an option.
    QVERIFY(parser.parse({"agent", "--allow-origin", "https://cli.example"}));
    QString error;
    const std::optional<Settings> settings = Settings::fromParser(parser, &error);
    QVERIFY2(settings, qPrintable(error));
    const std::shared_ptr<AllowedOrigins> allowedList = AllowedOrigins::forSettings(*settings);
    // Follows from XDG_CONFIG_HOME above: home/boardlink/agent.ini, though nothing has created it
    // so far.
    QCOMPARE(allowedList->userFile(), m_user);
    QCOMPARE(describe(allowedList->entries()),
             QString("https://school.example administrator etc1\n"
                     "https://cli.example command line -"));
    // A list built from settings can be changed like the others, and the first change creates the
    // user's file.
    QVERIFY2(allowedList->allow("https://ide.example", &error), qPrintable(error));
    QCOMPARE(OriginListFile::read(m_user), QStringList{"https://ide.example"});
}

QTEST_GUILESS_MAIN(tst_AllowedOrigins)
#include "tst_allowedorigins.moc"

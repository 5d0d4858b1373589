/*
 * Logs through Qt's ordinary qDebug() and qWarning() calls while LogFile is installed, then reads
 * the files back from disk and compares them line by line. The message pattern and the installed
 * log are state of the whole process, so init() sets up and cleanup() uninstalls around every test
 * and data row. Because the files are read while the log is still installed, the tests also need a
 * line to be on disk by the time the logging call returns.
 */
#include "logfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

// The log file a user sends: every line whole and unchanged, at most two
// files of the cap.
class tst_LogFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void linesArriveUnchanged();
    void rotatesAtTheCap();
    void everyFileBeginsWithTheHead();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void linesFromManyThreadsStayWhole();
    void unwritablePathFallsBackToStandardError();

private:
    static QStringList linesOf(const QString &path);
    // One folder serves the whole run and goes away with the test object, so files left by one
    // test are still there for the next.
    QTemporaryDir m_dir;
    QString m_path;
};

void tst_LogFile::init()
{
    // With the bare message as pattern, a logged line is the text plus a newline, which the byte
    // counts below rely on.
    qSetMessagePattern(QStringLiteral("%{message}"));
    m_path = m_dir.filePath(QStringLiteral("state/boardlink/agent.log"));
    // Both files must go, or an earlier test's lines would be counted as this one's.
    QFile::remove(m_path);
    QFile::remove(m_path + ".1");
}

void tst_LogFile::cleanup()
{
    // QtTest calls this even after a failed check has left the test early, so no test starts with
    // another's log installed.
    LogFile::uninstall();
}

QStringList tst_LogFile::linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". Just that last piece is dropped, so a blank line inside the log still shows up.
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void tst_LogFile::linesArriveUnchanged()
{
    QVERIFY(LogFile::install(m_path)); // creates the folders it needs
    qDebug("burnHex Timedout");
    qWarning().noquote() << "josn解析错误";
    QCOMPARE(linesOf(m_path), QStringList({"burnHex Timedout", "josn解析错误"}));
}

void tst_LogFile::rotatesAtTheCap()
{
    constexpr qint64 cap = 1000;
    QVERIFY(LogFile::install(m_path, cap));
    QStringList written;
    for (int i = 0; i < 100; ++i) { // 100 lines of 20 bytes: two caps' worth
        // The text is cut to 19 characters, which with the newline makes 20 bytes, so 50 lines
        // fill the cap of 1000.
        written.append(QString("line %1 ------------").arg(i, 3, 10, QChar('0')).left(19));
        qDebug().noquote() << written.last();
    }
    QVERIFY(QFile(m_path).size() <= cap);
    QVERIFY(QFile(m_path + ".1").size() <= cap);
    QVERIFY(!QFile::exists(m_path + ".2"));
    // The newest lines, in order, with none lost across the rotation.
    const QStringList kept = linesOf(m_path + ".1") + linesOf(m_path);
    // Two full files hold exactly 100 lines; the check leaves room for ten that a rotation may
    // push out.
    QVERIFY(kept.size() >= 90);
    QCOMPARE(kept, written.mid(written.size() - kept.size()));
}

void tst_LogFile::everyFileBeginsWithTheHead()
{
    constexpr qint64 cap = 1000;
    QVERIFY(LogFile::install(m_path, cap));
    const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO, "boardlink.app");
    LogFile::head(QtInfoMsg, context, "agent 1.0 starting");
    LogFile::head(QtInfoMsg, context, "settings that differ from the defaults: none");
    const QStringList head{"agent 1.0 starting", "settings that differ from the defaults: none"};
    // A file that was not begun by a rotation has the head alone, without the notice about earlier
    // lines.
    QCOMPARE(linesOf(m_path), head);
    // Far past the cap: the file has been begun anew many times.
    for (int i = 0; i < 1000; ++i)
        qDebug("line %04d ----------", i);
    // Each line takes 21 bytes with its newline, so the loop writes 21,000 bytes against a cap of
    // 1000.
    const QStringList current = linesOf(m_path);
    QVERIFY(QFile(m_path).size() <= cap);
    QCOMPARE(current.mid(0, 3),
             QStringList{"earlier lines are in agent.log.1; this file begins with how the "
                         "program was set up:"}
                     + head);
    QCOMPARE(current.last(), QString("line 0999 ----------"));
    // The older file was itself begun by a rotation, so its first line is the notice and the head
    // follows at index 1.
    QCOMPARE(linesOf(m_path + ".1").mid(1, 2), head);
    // The lines after the head follow on from the older file's, none lost.
    const QStringList older = linesOf(m_path + ".1");
    const int next = older.last().mid(5, 4).toInt() + 1;
    QCOMPARE(current.at(3), QString("line %1 ----------").arg(next, 4, 10, QChar('0')));
}

void tst_LogFile::controlCharactersAreEscaped_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain, with a tab") << "a\tb \\n"
                                       << "a\tb \\n";
    QTest::newRow("a forged line") << "data\n2026-01-01 forged"
                                   << "data\\n2026-01-01 forged";
    QTest::newRow("carriage return") << "a\rb"
                                     << "a\\rb";
    QTest::newRow("terminal escape") << "\x1b[2Jred"
                                     << "\\x1b[2Jred";
    // The zero is added as a QChar because a C string literal would end there.
    QTest::newRow("zero and delete") << QString("a") + QChar(0) + "b\x7f"
                                     << "a\\x00b\\x7f";
    QTest::newRow("C1 control") << QString("a") + QChar(0x9b) + "b"
                                << "a\\u009bb";
    QTest::newRow("not a control")
            << QString::fromUtf8("josn解析错误 ü") << QString::fromUtf8("josn解析错误 ü");
}

void tst_LogFile::controlCharactersAreEscaped()
{
    QFETCH(QString, message);
    QFETCH(QString, logged);
    QVERIFY(LogFile::install(m_path));
    qDebug().noquote() << message;
    // A list of one also proves that a message with a newline in it did not become two lines.
    QCOMPARE(linesOf(m_path), QStringList{logged});
}

void tst_LogFile::linesFromManyThreadsStayWhole()
{
    QVERIFY(LogFile::install(m_path));
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop changes its variable while the
        // threads run.
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                qDebug("thread %d line %d end", t, i);
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    const QStringList lines = linesOf(m_path);
    // Only the current file is counted. At most 22 bytes a line make 44,000 bytes, so the default
    // cap must stay above that or a rotation would move lines away.
    QCOMPARE(lines.size(), threads * perThread);
    const QRegularExpression whole(QStringLiteral("^thread \\d line \\d+ end$"));
    for (const QString &line : lines)
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
}

void tst_LogFile::unwritablePathFallsBackToStandardError()
{
    // A plain file used as a folder fails for every user, whereas removed write permission would
    // not stop root.
    QFile blocker(m_dir.filePath(QStringLiteral("plain-file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    // A folder that is a file: nothing can be created below it.
    QVERIFY(!LogFile::install(blocker.fileName() + "/agent.log", LogFile::kDefaultCap, &error));
    QVERIFY(error.contains("agent.log"));
    qDebug("still logged"); // to standard error, without a crash
}

QTEST_GUILESS_MAIN(tst_LogFile)
#include "tst_logfile.moc"

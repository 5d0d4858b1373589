#include "logcapture.h"
#include "messagelog.h"

#include <QtTest>

Q_LOGGING_CATEGORY(lcTest, "boardlink.test")

// A page that repeats one message must not fill the log: a few lines of a
// kind in full each second, the rest summed up.
class tst_MessageLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void repeatsAreSummedUp();
    void kindsAreCountedApart();
    void whatIsCountedIsWrittenAtTheEnd();

private:
    static int takenOf(MessageLog &log, int lines, const char *kind = "junk");
};

int tst_MessageLog::takenOf(MessageLog &log, int lines, const char *kind)
{
    int taken = 0;
    for (int i = 0; i < lines; ++i)
        taken += log.take(lcTest, kind, 10) ? 1 : 0;
    return taken;
}

void tst_MessageLog::repeatsAreSummedUp()
{
    LogCapture capture;
    MessageLog log;
    // No event loop runs in between: all of them fall in one second.
    QCOMPARE(takenOf(log, 1000), MessageLog::kFullLines);
    const QRegularExpression summary(
            R"(^997 more "junk" lines from this connection in \d\.\d s, for messages of 9970 bytes in all$)");
    QTRY_VERIFY_WITH_TIMEOUT(capture.lines().indexOf(summary) >= 0, 20000);
    // Still repeating: counted from the first one on.
    QCOMPARE(takenOf(log, 5), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
            capture.lines().indexOf(QRegularExpression(R"(^5 more "junk" .*)")) >= 0, 20000);
}

void tst_MessageLog::kindsAreCountedApart()
{
    MessageLog log;
    QCOMPARE(takenOf(log, 10, "one"), MessageLog::kFullLines);
    QCOMPARE(takenOf(log, 10, "two"), MessageLog::kFullLines);
}

void tst_MessageLog::whatIsCountedIsWrittenAtTheEnd()
{
    LogCapture capture;
    {
        MessageLog log;
        QCOMPARE(takenOf(log, 10), MessageLog::kFullLines);
    }
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().startsWith(R"(7 more "junk" lines from this connection in )"),
             qPrintable(capture.lines().first()));
}

QTEST_GUILESS_MAIN(tst_MessageLog)
#include "tst_messagelog.moc"

/*
 * Tests the copying of a compiled image onto a micro:bit's USB drive, with temporary folders as
 * drives and, outside the one test that mounts a tmpfs, a scripted list of volumes. A copy test
 * sets up drive and image, builds a copier, calls burnHexFile, then compares percent signals, log,
 * bytes on the drive or the failure's cause. Lambdas connected to the percent signal play the
 * board's firmware, changing files while the copy is under way. The volume, folder and USB sources
 * are shared through setInstance, so cleanup clears them after each row.
 */
#include "desktopfolderopener.h"
#include "drivetraps.h"
#include "filesizelimit.h"
#include "finding.h"
#include "logcapture.h"
#include "microbit.h"
#include "recordingfolderopener.h"
#include "scriptedvolumesource.h"
#include "settings.h"
#include "sysfsfixture.h"
#include "sysfsusbtopology.h"

#include <QDir>
#include <QProcess>
#include <QStorageInfo>
#include <QTimer>
#include <QtConcurrent>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QList<VolumeInfo>)
Q_DECLARE_METATYPE(MicrobitDetails::Version)

namespace {

// Makes bytes that differ from chunk to chunk. i * 7 alone repeats every 256 bytes, so all
// 4096-byte chunks would look alike; i / 251 shifts them. Byte 0 is 0, while byte 4096 is 28672 +
// 16, which is 16 once cut to a char, so a repeated or swapped chunk shows in the comparison.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened gives the same empty array as an empty one, so a match with empty
// content does not prove that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The copier leaves its target with execute permission alone, which only root
// can still read: lend the owner read access before comparing the bytes.
QByteArray readTarget(const QString &path)
{
    // The added read bit stays on the file, so a check of the mode the copier left has to come
    // before this call.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOwner);
    return readFile(path);
}

// A DETAILS.TXT as the interface firmware writes it, CRLF line ends.
QByteArray details(const QByteArray &uniqueId, const QByteArray &hicId)
{
    return "# DAPLink Firmware - see https://mbed.com/daplink\r\n"
           "Unique ID: "
           + uniqueId + "\r\nHIC ID: " + hicId
           + "\r\n"
             "Auto Reset: 1\r\n"
             "Automation allowed: 0\r\n"
             "Overflow detection: 0\r\n"
             "Daplink Mode: Interface\r\n"
             "Interface Version: 0255\r\n"
             "USB Interfaces: MSD, CDC, HID, WebUSB\r\n";
}

QList<int> percentsOf(const QSignalSpy &spy)
{
    QList<int> values;
    for (const QList<QVariant> &arguments : spy)
        values.append(arguments.at(0).toInt());
    return values;
}

// Returns the program's exit code, or a negative number if it could not be started or crashed, so
// a caller can treat anything but 0 as failure.
int run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments);
}

} // namespace

class tst_Microbit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void percentages_data();
    void percentages();
    void percentagesOfOneMebibyte();
    void failures_data();
    void failures();
    void writeFailsAfterTwoChunks();
    void causes_data();
    void causes();
    void verdicts_data();
    void verdicts();
    void openFilePathTouchesNoDrive();
    void noDesktopWithoutGuiApplication();
    void realStorageInfo();
    void boardVersionFromDetails_data();
    void boardVersionFromDetails();
    void hostileDrive_data();
    void hostileDrive();
    void copyGoesToThePortsDrive_data();
    void copyGoesToThePortsDrive();

private:
    void useDrive(const QString &root);

    std::unique_ptr<QTemporaryDir> m_build;
    std::unique_ptr<QTemporaryDir> m_drive;
    Settings m_settings;
};

// Qt Test calls this before each row of a table as well as before each plain test, so a file that
// one row leaves on the drive cannot reach the next.
void tst_Microbit::init()
{
    m_build = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_settings = Settings();
    m_settings.buildDir = m_build->path();
    useDrive(m_drive->path());
}

// Runs after a failed check too, so a scripted source does not leak into the next test.
void tst_Microbit::cleanup()
{
    VolumeSource::setInstance(nullptr);
    FolderOpener::setInstance(nullptr);
    UsbTopology::setInstance(nullptr);
}

// SYSTEM comes first in the list, so a copier that took the first volume instead of the one
// labelled MICROBIT would miss the test's folder.
void tst_Microbit::useDrive(const QString &root)
{
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"SYSTEM", "/", true}, {"MICROBIT", root, true}}));
}

void tst_Microbit::percentages_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("percents");
    QTest::addColumn<bool>("rootEndsWithSlash");
    // An empty image has no chunk and so no signal, yet the copy must still succeed and leave an
    // empty target.
    QTest::newRow("0 bytes") << 0 << QList<int>{} << false;
    QTest::newRow("4096 bytes") << 4096 << QList<int>{100} << true;
    // A signal follows each chunk of up to 4096 bytes and carries the bytes copied so far times
    // 100 over the size, rounded down. For 5000 bytes that is 409600 / 5000 = 81, then 100 after
    // the last 904.
    QTest::newRow("5000 bytes") << 5000 << QList<int>{81, 100} << false;
    QTest::newRow("8192 bytes") << 8192 << QList<int>{50, 100} << true;
    QTest::newRow("10000 bytes") << 10000 << QList<int>{40, 81, 100} << false;
}

void tst_Microbit::percentages()
{
    QFETCH(int, size);
    QFETCH(QList<int>, percents);
    QFETCH(bool, rootEndsWithSlash);
    useDrive(m_drive->path() + (rootEndsWithSlash ? "/" : ""));
    const QString image = m_build->path() + "/sketch.bin";
    const QByteArray content = pattern(size);
    QVERIFY(writeFile(image, content));
    // A file left from an earlier copy is replaced, not appended to.
    const QString target = m_drive->path() + "/corvane.ino.bin";
    // At 20000 bytes the old file is longer than the largest image here, 10000, so a copy that did
    // not truncate it would leave a tail of o bytes.
    QVERIFY(writeFile(target, QByteArray(20000, 'o')));

    LogCapture log;
    microbit copier("COM9", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    QVERIFY(copier.burnHexFile());
    QCOMPARE(percentsOf(spy), percents);
    QVERIFY(QFile::permissions(target) & QFileDevice::ExeUser);
    QCOMPARE(readTarget(target), content);
    QVERIFY(log.contains("find microbit"));
    QVERIFY(log.contains("end burnHexFile"));
}

void tst_Microbit::percentagesOfOneMebibyte()
{
    const QString image = m_build->path() + "/big.bin";
    const QByteArray content = pattern(1 << 20);
    QVERIFY(writeFile(image, content));
    microbit copier("", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    QVERIFY(copier.burnHexFile());
    const QList<int> values = percentsOf(spy);
    // 1048576 / 4096 gives 256 chunks, and chunk n reports n * 100 / 256 rounded down: chunks 1
    // and 2 give 0, 3 to 5 give 1, 6 gives 2, and 254 to 256 give 99, 99 and 100. A chunk sends
    // its signal even when the number repeats.
    QCOMPARE(values.size(), 256);
    QCOMPARE(values.mid(0, 6), (QList<int>{0, 0, 1, 1, 1, 2}));
    QCOMPARE(values.mid(253), (QList<int>{99, 99, 100}));
    for (int i = 1; i < values.size(); ++i)
        QVERIFY(values[i - 1] <= values[i]);
    QCOMPARE(readTarget(m_drive->path() + "/corvane.ino.bin"), content);
}

void tst_Microbit::failures_data()
{
    QTest::addColumn<QList<VolumeInfo>>("volumes");
    QTest::addColumn<bool>("imageExists");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<int>("targetSize"); // -1: no target file is created

    // "@" stands for the test's drive folder.
    QTest::newRow("no MICROBIT volume") << QList<VolumeInfo>{{"SYSTEM", "/", true}} << true
                                        << QStringList{"未找到microbit"} << -1;
    QTest::newRow("label in other case") << QList<VolumeInfo>{{"microbit", "@", true}} << true
                                         << QStringList{"未找到microbit"} << -1;
    // The first volume labelled MICROBIT decides: the ejected one ends the copy although the
    // second could take it.
    QTest::newRow("first MICROBIT ejected, second fine")
            << QList<VolumeInfo>{{"MICROBIT", "@/ejected", false}, {"MICROBIT", "@", true}} << true
            << QStringList{"find microbit", "U盘设备已弹出，请稍后再试"} << -1;
    QTest::newRow("target cannot be opened")
            << QList<VolumeInfo>{{"MICROBIT", "@/no-such-folder", true}} << true
            << QStringList{"find microbit", "打开tofile文件失败"} << -1;
    // The size is 0 and not -1 because the target is opened, and so created, before the missing
    // image is noticed.
    QTest::newRow("image missing") << QList<VolumeInfo>{{"MICROBIT", "@", true}} << false
                                   << QStringList{"find microbit", "打开fromfile文件失败"} << 0;
}

void tst_Microbit::failures()
{
    QFETCH(QList<VolumeInfo>, volumes);
    QFETCH(bool, imageExists);
    QFETCH(QStringList, logLines);
    QFETCH(int, targetSize);
    // The data function runs before init() makes the row's drive folder, so the table can only
    // hold "@" and the real path goes in here.
    for (VolumeInfo &volume : volumes)
        volume.rootPath.replace("@", m_drive->path());
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(volumes));
    const QString image = m_build->path() + "/sketch.bin";
    if (imageExists)
        QVERIFY(writeFile(image, pattern(5000)));

    LogCapture log;
    microbit copier("COM9", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    QVERIFY(!copier.burnHexFile());
    QVERIFY(spy.isEmpty());
    // Each search starts at the place of the previous find, so the messages must come in the
    // table's order.
    int from = 0;
    for (const QString &line : logLines) {
        from = log.indexOf(line, from);
        QVERIFY2(from >= 0, qPrintable(line));
    }
    QVERIFY(!log.contains("end burnHexFile"));
    const QFileInfo target(m_drive->path() + "/corvane.ino.bin");
    QCOMPARE(target.exists() ? int(target.size()) : -1, targetSize);
}

void tst_Microbit::writeFailsAfterTwoChunks()
{
    const QString image = m_build->path() + "/sketch.bin";
    QVERIFY(writeFile(image, pattern(10000)));
    microbit copier("COM9", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    bool result = true;
    {
        FileSizeLimit limit(8192); // the drive takes two chunks, then is full
        result = copier.burnHexFile();
    }
    QVERIFY(!result);
    // 10000 bytes go out as 4096, 4096 and 1808. The first two fill the 8192 allowed and report 40
    // and 81; the third fails, so 100 is never sent and the first 8192 bytes stay on the drive.
    QCOMPARE(percentsOf(spy), (QList<int>{40, 81}));
    QCOMPARE(QFileInfo(m_drive->path() + "/corvane.ino.bin").size(), qint64(8192));
    QCOMPARE(copier.failureFinding().cause, QString(Finding::MicrobitFull));
}

// Each cause a micro:bit copy can fail with, produced for real on a drive
// folder: no drive, the maintenance drive, an ejected or read-only one, a
// full one, an image that shrinks under the copy, and the firmware's FAIL.TXT.
void tst_Microbit::causes_data()
{
    QTest::addColumn<QList<VolumeInfo>>("volumes"); // "@" is the drive folder
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("text"); // a part of the detail

    const QList<VolumeInfo> drive{{"MICROBIT", "@", true}};
    QTest::newRow("no drive") << QList<VolumeInfo>{{"SYSTEM", "/", true}} << ""
                              << Finding::MicrobitMissing << "no drive called MICROBIT";
    QTest::newRow("maintenance mode")
            << QList<VolumeInfo>{{"SYSTEM", "/", true}, {"MAINTENANCE", "@", true}} << ""
            << Finding::MicrobitMaintenance << "without holding the button";
    QTest::newRow("ejected") << QList<VolumeInfo>{{"MICROBIT", "@", false}} << ""
                             << Finding::MicrobitEjected << "cannot be read";
    QTest::newRow("mounted read-only") << QList<VolumeInfo>{{"MICROBIT", "@", true, true}} << ""
                                       << Finding::MicrobitReadOnly << "is mounted read-only";
    QTest::newRow("folder not writable") << drive << "read-only folder" << Finding::MicrobitReadOnly
                                         << "does not let this user write";
    QTest::newRow("image missing")
            << drive << "no image" << Finding::ImageMissing << "compile again";
    QTest::newRow("drive full") << drive << "full" << Finding::MicrobitFull
                                << "took 8192 of the image's 10000 bytes and then was full";
    QTest::newRow("image shrinks under the copy")
            << drive << "shrink" << Finding::MicrobitCopyFailed
            << "the copy ended short: 5000 of the image's 10000 bytes";
    QTest::newRow("FAIL.TXT after the copy")
            << drive << "fail" << Finding::MicrobitRejected
            << "its FAIL.TXT says: The hex file cannot be decoded. Checksum calculation failure "
               "occurred.";
    QTest::newRow("FAIL.TXT after the drive mounts again")
            << drive << "remount fail" << Finding::MicrobitRejected
            << "its FAIL.TXT says: The hex file cannot be decoded.";
}

void tst_Microbit::causes()
{
    QFETCH(QList<VolumeInfo>, volumes);
    QFETCH(QString, setup);
    QFETCH(QString, cause);
    QFETCH(QString, text);
    if (setup == "read-only folder" && ::geteuid() == 0)
        QSKIP("root writes into a folder without write permission");
    for (VolumeInfo &volume : volumes)
        volume.rootPath.replace("@", m_drive->path());
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(volumes));
    const QString image = m_build->path() + "/sketch.bin";
    if (setup != "no image")
        QVERIFY(writeFile(image, pattern(10000)));
    if (setup == "read-only folder")
        QVERIFY(QFile::setPermissions(m_drive->path(),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Gives the write permission back on every way out, a failed check included, since the
    // temporary folder's entries cannot be deleted without it.
    const auto writable = qScopeGuard([&] {
        QFile::setPermissions(m_drive->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
    });
    const QByteArray failTxt = "error: The hex file cannot be decoded. Checksum calculation "
                               "failure occurred.\r\ntype: user\r\n";
    // Matches both "fail" and "remount fail". These rows start with a DETAILS.TXT on the drive,
    // the file whose going and coming back stands for a remount.
    if (setup.contains("fail"))
        QVERIFY(writeFile(m_drive->path() + "/DETAILS.TXT", details("9904", "9a3a")));

    microbit copier("COM9", image);
    // The interface firmware: it takes the image once the copy is whole.
    connect(&copier, &microbit::microbitPercentSend, this, [&](int percent) {
        // Copier and test share one thread, so this runs inside burnHexFile, between chunks. At
        // the first signal 4096 bytes are across; cutting the image to 5000 leaves 904 to read,
        // and the copy ends at 5000 of 10000.
        if (setup == "shrink" && percent < 100)
            QFile(image).resize(5000);
        if (percent != 100)
            return;
        if (setup == "fail")
            writeFile(m_drive->path() + "/FAIL.TXT", failTxt);
        if (setup == "remount fail") {
            QFile::remove(m_drive->path() + "/DETAILS.TXT"); // the drive goes away
            // The timer fires only if burnHexFile runs this thread's events while it waits for the
            // verdict; otherwise the drive would never come back.
            QTimer::singleShot(300, this, [&] {
                // FAIL.TXT goes first, so that it is already there when the return of DETAILS.TXT
                // shows the drive mounted again.
                writeFile(m_drive->path() + "/FAIL.TXT", failTxt);
                writeFile(m_drive->path() + "/DETAILS.TXT", details("9904", "9a3a"));
            });
        }
    });
    LogCapture log;
    bool result = true;
    {
        // Held by pointer so that the limit exists in the "full" row alone and is gone before the
        // log and the finding are checked.
        std::unique_ptr<FileSizeLimit> limit;
        if (setup == "full")
            limit = std::make_unique<FileSizeLimit>(8192);
        result = copier.burnHexFile();
    }
    QVERIFY(!result);
    QCOMPARE(copier.failureFinding().cause, cause);
    QVERIFY2(copier.failureFinding().detail.contains(text),
             qPrintable(copier.failureFinding().detail));
    QVERIFY(!log.contains("end burnHexFile"));
    bool logged = false;
    for (const QString &line : log.lines())
        logged = logged || line.startsWith("micro:bit copy failed: " + cause + ": ");
    QVERIFY(logged);
}

// A drive that took the image: the firmware mounted it again without a
// FAIL.TXT, or a FAIL.TXT from an earlier copy is still there unchanged.
void tst_Microbit::verdicts_data()
{
    QTest::addColumn<bool>("staleFailTxt");
    QTest::addColumn<bool>("remount");
    QTest::newRow("mounted again, no FAIL.TXT") << false << true;
    QTest::newRow("an earlier FAIL.TXT, no remount") << true << false;
    QTest::newRow("an earlier FAIL.TXT, gone after the remount") << true << true;
}

void tst_Microbit::verdicts()
{
    QFETCH(bool, staleFailTxt);
    QFETCH(bool, remount);
    const QString root = m_drive->path();
    QVERIFY(writeFile(root + "/DETAILS.TXT", details("9904", "9a3a")));
    if (staleFailTxt)
        QVERIFY(writeFile(root + "/FAIL.TXT", "error: The transfer timed out.\r\ntype: user\r\n"));
    const QString image = m_build->path() + "/sketch.bin";
    const QByteArray content = pattern(10000);
    QVERIFY(writeFile(image, content));

    microbit copier("COM9", image);
    connect(&copier, &microbit::microbitPercentSend, this, [&](int percent) {
        // Without a remount the firmware does nothing more, so burnHexFile has to end its wait for
        // a verdict by itself.
        if (percent != 100 || !remount)
            return;
        QFile::remove(root + "/DETAILS.TXT");
        QTimer::singleShot(300, this, [&] {
            QFile::remove(root + "/FAIL.TXT"); // the firmware drops an old one on mounting
            // DETAILS.TXT comes back last, after any old FAIL.TXT is gone, so the finished remount
            // shows no failure.
            writeFile(root + "/DETAILS.TXT", details("9904", "9a3a"));
        });
    });
    LogCapture log;
    QVERIFY2(copier.burnHexFile(), qPrintable(copier.failureFinding().logText()));
    QVERIFY(copier.failureFinding().isEmpty());
    QCOMPARE(readTarget(root + "/corvane.ino.bin"), content);
    QVERIFY(log.contains("waiting for the micro:bit's verdict on " + root));
    QCOMPARE(log.contains("the micro:bit's drive went away to mount again"), remount);
}

void tst_Microbit::openFilePathTouchesNoDrive()
{
    auto opener = std::make_shared<RecordingFolderOpener>();
    FolderOpener::setInstance(opener);
    const QString image = m_build->path() + "/sketch.bin";
    QVERIFY(writeFile(image, pattern(5000)));
    microbit copier("COM9", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    copier.openFilePath();
    // The image's folder and the settings' buildDir are the same here, so this check does not tell
    // which of the two the copier opens.
    QCOMPARE(opener->opened(), QStringList{m_build->path()});
    QVERIFY(spy.isEmpty());
    QVERIFY(QDir(m_drive->path()).isEmpty());
}

void tst_Microbit::noDesktopWithoutGuiApplication()
{
    LogCapture log;
    // QTEST_GUILESS_MAIN creates a QCoreApplication and no QGuiApplication, so open has no desktop
    // to turn to and must come back with a log line.
    DesktopFolderOpener().open(m_build->path());
    QVERIFY(log.contains("no desktop to show " + m_build->path()));
}

// QStorageInfo reads a volume's label from /dev/disk/by-label: a tmpfs whose
// source is a device path, with a MICROBIT link to that device, is reported
// by the label MICROBIT.
void tst_Microbit::realStorageInfo()
{
    if (::geteuid() != 0)
        QSKIP("needs root: mounts a tmpfs and links /dev/disk/by-label/MICROBIT");
    const QString label = "/dev/disk/by-label/MICROBIT";
    // Skipping here keeps the clean-up below from removing a label the test did not make.
    // isSymLink is asked as well because exists() follows a link and is false for a dangling one.
    if (QFileInfo(label).exists() || QFileInfo(label).isSymLink())
        QSKIP("a MICROBIT label exists on this machine already");
    QString device;
    for (int i = 0; i < 8 && device.isEmpty(); ++i) {
        const QString candidate = QString("/dev/loop%1").arg(i);
        // The search in /proc/mounts is by substring, so a mounted /dev/loop10 rules out
        // /dev/loop1 too; that costs a candidate but never picks a mounted device. A tmpfs takes
        // its source as a mere name and leaves the device's content alone.
        if (QFileInfo::exists(candidate) && !readFile("/proc/mounts").contains(candidate.toUtf8()))
            device = candidate;
    }
    if (device.isEmpty())
        QSKIP("no unused loop device to name as the mount's source");

    QTemporaryDir mountPoint;
    if (run("mount", {"-t", "tmpfs", "-o", "size=4m", device, mountPoint.path()}) != 0)
        QSKIP("mount is not permitted here (a sandbox without CAP_SYS_ADMIN?)");
    const bool madeFolder = !QFileInfo::exists("/dev/disk/by-label");
    // Set up before the folder and the link are made, so a failed check below still unmounts.
    // Locals are destroyed in reverse order, so this also runs before mountPoint goes and the
    // tmpfs is off before its folder is deleted.
    const auto undo = qScopeGuard([&] {
        QFile::remove(label);
        if (madeFolder)
            QDir().rmpath("/dev/disk/by-label");
        run("umount", {mountPoint.path()});
    });
    QVERIFY(QDir().mkpath("/dev/disk/by-label"));
    QVERIFY(QFile::link(device, label));

    VolumeSource::setInstance(nullptr); // the machine's own volumes
    bool listed = false;
    for (const QStorageInfo &storage : QStorageInfo::mountedVolumes())
        listed = listed
                 || (storage.name() == "MICROBIT" && storage.rootPath() == mountPoint.path());
    if (!listed)
        QSKIP("QStorageInfo reports no MICROBIT label for the tmpfs here");

    const QString image = m_build->path() + "/sketch.bin";
    const QByteArray content = pattern(10000);
    QVERIFY(writeFile(image, content));
    microbit copier("COM9", image, m_settings);
    QSignalSpy spy(&copier, &microbit::microbitPercentSend);
    QVERIFY(copier.burnHexFile());
    QCOMPARE(percentsOf(spy), (QList<int>{40, 81, 100}));
    QCOMPARE(readTarget(mountPoint.path() + "/corvane.ino.bin"), content);
}

void tst_Microbit::boardVersionFromDetails_data()
{
    using Version = MicrobitDetails::Version;
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<Version>("version");
    const QByteArray v1Hic = "97969901";
    const QByteArray v2Hic = "9796990b";
    // clang-format off
    QTest::newRow("V1.3") << details("9900000037024e450034200b000000340000000097969901", v1Hic)
                          << true << Version::V1;
    QTest::newRow("V1.5") << details("9901000052374e45004a100f0000005b0000000097969901", v1Hic)
                          << true << Version::V1;
    // This unique ID ends in the same digits as v1Hic, yet the row expects V2, so the ID's tail
    // must not decide. Its first digits, 9904, differ from the 9900 and 9901 of the V1 rows.
    QTest::newRow("V2.00") << details("9904360250974e450043700c0000004e0000000097969901", v2Hic)
                           << true << Version::V2;
    QTest::newRow("V2.20") << details("9905360211084e450030101500000075000000009796990B", v2Hic)
                           << true << Version::V2;
    QTest::newRow("V2.21") << details("9906360200052820b5c3d7d5d3e1d5b50000000097969901", v2Hic)
                           << true << Version::V2;
    QTest::newRow("LF line ends, V2")
            << details("9906360200052820b5c3d7d5d3e1d5b5000000006e052820", v2Hic).replace("\r\n", "\n")
            << true << Version::V2;
    QTest::newRow("another DAPLink board") << details("0240000032044e45001e700f99f7001e", "97969900")
                                           << true << Version::Unknown;
    QTest::newRow("no file") << QByteArray() << false << Version::Unknown;
    QTest::newRow("empty file") << QByteArray() << true << Version::Unknown;
    // The HIC ID is the one from the V2 rows, but the unique ID has a z among its first four
    // characters: the HIC ID alone must not be enough.
    QTest::newRow("not hex") << details("99z4360250974e450043700c0000004e0000000097969901", v2Hic)
                             << true << Version::Unknown;
    // The length is given because the first byte is zero and would otherwise end the array at
    // once. The text "Unique ID: 9904" is in there, but not at the start of a line, and must not
    // pass for a V2 board.
    QTest::newRow("garbage") << QByteArray("\x00\xff\x9f Unique ID: 9904\r\n\x01", 22)
                             << true << Version::Unknown;
    // clang-format on
}

// The board behind the drive the copier writes to, from its DETAILS.TXT.
void tst_Microbit::boardVersionFromDetails()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, fileExists);
    QFETCH(MicrobitDetails::Version, version);
    if (fileExists)
        QVERIFY(writeFile(m_drive->path() + "/DETAILS.TXT", content));
    QCOMPARE(microbit::boardVersion("COM9"), version);
    // An unreadable first drive is never looked into.
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", m_drive->path(), false}}));
    QCOMPARE(microbit::boardVersion("COM9"), MicrobitDetails::Version::Unknown);
}

// A drive is outside input: links, FIFOs and folders at the names the copier
// opens, and a drive folder that is not the drive's own. Nothing outside the
// drive is written or read, nothing waits on a FIFO, and a copy that cannot
// be made safely says why.
void tst_Microbit::hostileDrive_data()
{
    QTest::addColumn<QString>("trap");
    QTest::addColumn<QString>("cause"); // empty: the copy goes through

    const QString unsafe = Finding::MicrobitUnsafe;
    QTest::newRow("image's name a link off the drive") << "target link" << unsafe;
    QTest::newRow("image's name a FIFO") << "target fifo" << unsafe;
    QTest::newRow("image's name a folder") << "target folder" << unsafe;
    QTest::newRow("FAIL.TXT a FIFO") << "fail fifo"
                                     << "";
    QTest::newRow("FAIL.TXT a link off the drive, after the copy") << "fail link"
                                                                   << "";
    QTest::newRow("DETAILS.TXT a FIFO") << "details fifo"
                                        << "";
    QTest::newRow("drive folder a link") << "root link" << unsafe;
    QTest::newRow("drive folder behind a link") << "parent link" << unsafe;
    QTest::newRow("drive folder not the mount's own") << "not mounted" << unsafe;
    QTest::newRow("drive removed during the copy")
            << "removed" << QString(Finding::MicrobitCopyFailed);
}

void tst_Microbit::hostileDrive()
{
    QFETCH(QString, trap);
    QFETCH(QString, cause);
    const QString drive = m_drive->path();
    QTemporaryDir outside;
    const QString victim = outside.filePath("victim");
    QVERIFY(writeFile(victim, "precious\n"));
    // Differs from the execute-only mode the copier gives its target, so a permission change made
    // through a link would show against victimMode.
    QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QFileDevice::Permissions victimMode = QFile::permissions(victim);
    // Written like a FAIL.TXT, so a copier that followed the link would carry this text into the
    // finding's detail, where the word "secret" gives it away.
    QVERIFY(writeFile(outside.filePath("secret"), "error: the secret is 42\r\n"));
    QVERIFY(QDir(outside.path()).mkdir("sub"));

    DriveTraps traps;
    VolumeInfo volume{"MICROBIT", drive, true};
    if (trap != "details fifo")
        QVERIFY(writeFile(drive + "/DETAILS.TXT", details("9904", "9a3a")));
    if (trap == "target link")
        QVERIFY(traps.link(victim, drive + "/corvane.ino.bin"));
    if (trap == "target fifo")
        QVERIFY(traps.fifo(drive + "/corvane.ino.bin"));
    if (trap == "target folder")
        QVERIFY(QDir(drive).mkdir("corvane.ino.bin"));
    if (trap == "fail fifo")
        QVERIFY(traps.fifo(drive + "/FAIL.TXT"));
    if (trap == "details fifo")
        QVERIFY(traps.fifo(drive + "/DETAILS.TXT"));
    if (trap == "root link") {
        QVERIFY(traps.link(outside.filePath("sub"), drive + "/elsewhere"));
        volume.rootPath = drive + "/elsewhere";
    }
    if (trap == "parent link") {
        // Here the link is one level up and the last part of the path, sub, is a real folder, so a
        // look at the last part alone would not notice. Anything copied through it would turn up
        // in the listing of sub at the end.
        QVERIFY(traps.link(outside.path(), drive + "/via"));
        volume.rootPath = drive + "/via/sub";
    }
    // Marks the folder as a mount point, which a plain temporary folder is not, so the claim and
    // the folder disagree.
    if (trap == "not mounted")
        volume.mountPoint = true;
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(QList<VolumeInfo>{volume}));
    const QString image = m_build->path() + "/sketch.bin";
    const QByteArray content = pattern(10000);
    QVERIFY(writeFile(image, content));

    microbit copier("COM9", image, m_settings);
    // As the firmware would, once the copy is whole: a FAIL.TXT that names
    // a file off the drive.
    connect(&copier, &microbit::microbitPercentSend, [&](int percent) {
        // connect gets no context object, so this runs on the copy's worker thread, within the
        // emit, and the files have changed before burnHexFile goes on. With a context object on
        // the test's thread the call would be queued there instead.
        if (percent == 100 && trap == "fail link")
            DriveTraps::link(outside.filePath("secret"), drive + "/FAIL.TXT");
        if (percent < 100 && trap == "removed")
            QDir(drive).removeRecursively();
    });
    // No row expects V1, so a version that was never set fails the check below.
    MicrobitDetails::Version version = MicrobitDetails::Version::V1;
    // Runs on another thread so that a copier stuck on a FIFO fails the 30-second check below
    // instead of holding up the test itself.
    QFuture<bool> done = QtConcurrent::run([&] {
        version = microbit::boardVersion("COM9");
        return copier.burnHexFile();
    });
    // The worker uses version and copier by reference, so every way out has to wait for it. The
    // traps are released first, as a worker held on a FIFO could keep that wait from ending.
    const auto end = qScopeGuard([&] {
        traps.release();
        done.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.isFinished(), 30000);
    // The version is asked for before the copy starts, so "removed" still gives V2, and so does
    // "not mounted", although its copy is refused. The two link rows lead to a folder without a
    // DETAILS.TXT.
    QCOMPARE(version,
             trap == "details fifo" || trap.contains("root") || trap == "parent link"
                     ? MicrobitDetails::Version::Unknown
                     : MicrobitDetails::Version::V2);
    const Finding failure = copier.failureFinding();
    QCOMPARE(failure.cause, cause);
    QCOMPARE(done.result(), cause.isEmpty());
    QVERIFY2(!failure.detail.contains("secret"), qPrintable(failure.detail));
    if (cause.isEmpty())
        QCOMPARE(readTarget(drive + "/corvane.ino.bin"), content);
    // Nothing off the drive was written or changed.
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QCOMPARE(QFile::permissions(victim), victimMode);
    QCOMPARE(QDir(outside.filePath("sub")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
}

// Two micro:bits on the hub: each port's copy, and the firmware's verdict
// after its drive mounts again, are its own drive's.
void tst_Microbit::copyGoesToThePortsDrive_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("drive");
    QTest::addColumn<bool>("rejected"); // the board drops its drive, then leaves a FAIL.TXT
    QTest::newRow("first port") << "ttyACM0" << 0 << false;
    QTest::newRow("second port") << "ttyACM1" << 1 << false;
    QTest::newRow("second port, rejected after its remount") << "ttyACM1" << 1 << true;
}

void tst_Microbit::copyGoesToThePortsDrive()
{
    QFETCH(QString, port);
    QFETCH(int, drive);
    QFETCH(bool, rejected);
    SysfsFixture sys;
    // A board ties a tty to a disk under one USB path: ttyACM1 and sdc both belong to 1-2. The
    // volumes below carry the matching /dev names, which lets the copier go from the port, by way
    // of the board, to the drive.
    sys.addBoard("1-1", "ttyACM0", "sdb");
    sys.addBoard("1-2", "ttyACM1", "sdc");
    UsbTopology::setInstance(std::make_shared<SysfsUsbTopology>(sys.root()));
    QTemporaryDir other;
    const QStringList roots{m_drive->path(), other.path()};
    for (const QString &root : roots)
        QVERIFY(writeFile(root + "/DETAILS.TXT", details("9904", "9a3a")));
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", roots.at(0), true, false, false, "/dev/sdb"},
                              {"MICROBIT", roots.at(1), true, false, false, "/dev/sdc"}}));
    const QString image = m_build->path() + "/sketch.bin";
    const QByteArray content = pattern(10000);
    QVERIFY(writeFile(image, content));

    microbit copier(port, image, m_settings);
    const QString mine = roots.at(drive);
    connect(&copier, &microbit::microbitPercentSend, this, [&](int percent) {
        if (percent != 100 || !rejected)
            return;
        // Only this port's drive goes away and returns. The other keeps its DETAILS.TXT and never
        // gets a FAIL.TXT, so a copier watching the wrong drive would miss the rejection.
        QFile::remove(mine + "/DETAILS.TXT");
        QTimer::singleShot(300, this, [&] {
            writeFile(mine + "/FAIL.TXT", "error: The hex file cannot be decoded.\r\n");
            writeFile(mine + "/DETAILS.TXT", details("9904", "9a3a"));
        });
    });
    QCOMPARE(copier.burnHexFile(), !rejected);
    QCOMPARE(copier.failureFinding().cause,
             rejected ? QString(Finding::MicrobitRejected) : QString());
    QVERIFY(copier.driveNote().isEmpty());
    // Holds for the rejected row too, since the refusal comes after the whole image is across.
    QCOMPARE(readTarget(mine + "/corvane.ino.bin"), content);
    // 1 - drive turns 0 into 1 and 1 into 0, which is the other board's folder.
    QVERIFY(!QFile::exists(roots.at(1 - drive) + "/corvane.ino.bin"));
}

QTEST_GUILESS_MAIN(tst_Microbit)
#include "tst_microbit.moc"

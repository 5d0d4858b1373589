/*
 * Checks how trouble with a serial port is explained: what access the user has, which process
 * holds the node, whether the device is gone and which background service grabs it. The larger
 * checks are tables, where a function ending in _data fills the rows and the function named
 * without that ending runs once per row. A check builds its scene in temporary folders from plain
 * files, pseudo-terminals, rule files and copied programs. The scene reaches PortDiagnosis through
 * an Environment or a Report filled by hand, and the Finding's cause and part of its detail are
 * compared. An empty cause in a row means that no finding is expected.
 */
#include "portdiagnosis.h"
#include "ptydevice.h"
#include "udevrules.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Columns of a test table travel as QVariant, so the list type has to be known to Qt's meta-type
// system. The macro must stand at global scope and before the type is first used as a column.
Q_DECLARE_METATYPE(QList<DeviceAccess::AclEntry>)

namespace {

using Acl = QList<DeviceAccess::AclEntry>;

// True only when the file opened and took the whole content, so a short write fails the check
// around the call. Empty content still creates the file, as 0 bytes written equals a size of 0. An
// existing file is truncated.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Debian's brltty rule names the CH340 by its USB product, as here.
const char kBrlttyRule[] = "# Device: 1A86:7523\n"
                           "# Baum [NLS eReader Zoomax (20 cells)]\n"
                           "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", "
                           "GOTO=\"brltty_usb_run\"\n";

// User 0 without any groups. Checks that use this identity leave permissions out of the picture,
// whatever user runs the suite.
Identity root()
{
    Identity who;
    who.uid = 0;
    who.name = "root";
    return who;
}

// A program of this test's own: a copy of `program` run under `name`, so that
// /proc shows that command name.
class NamedProcess
{
public:
    // When the copy, the change of mode or the start fails, no process runs and pid() is 0, which
    // is why callers check pid() > 0 before they go on. Linux takes the command name from the file
    // name and keeps 15 characters of it; "ModemManager" has 12 and fits.
    NamedProcess(const QString &program, const QString &name, const QStringList &arguments)
    {
        m_path = m_dir.path() + "/" + name;
        if (!QFile::copy(program, m_path)
            || !QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            return;
        m_process.start(m_path, arguments);
        m_process.waitForStarted(30000);
    }
    // The wait after the kill lets the process end and be reaped before the members are destroyed.
    ~NamedProcess()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    // Declared before m_process and so destroyed after it: the folder with the program's file goes
    // last.
    QTemporaryDir m_dir;
    QString m_path;
    QProcess m_process;
};

} // namespace

// Qt Test runs the slots in the order declared here and pairs each table with its check by name.
// There is no init() or cleanup(), so a slot sets up its whole scene itself and leaves none of it
// to the next.
class tst_PortDiagnosis : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void access_data();
    void access();
    void aclOfTheNode();
    void holders_data();
    void holders();
    void goneAndServices_data();
    void goneAndServices();
    void bareNameIsANodeOfDev();
    void packagedUaccessRule_data();
    void packagedUaccessRule();
};

// Decided for a user other than the test's, so that root running the suite
// still sees each refusal. The file stands in for the device node.
void tst_PortDiagnosis::access_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("owner");        // the user owns the node
    QTest::addColumn<bool>("groupNow");     // the session has the node's group
    QTest::addColumn<bool>("groupAtLogin"); // the user database gives it
    QTest::addColumn<bool>("uaccessRule");  // a rule tags the device for uaccess
    QTest::addColumn<Acl>("acl");           // ACL entries; the user's id is filled in
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("fix"); // a part of the detail

    using E = DeviceAccess::AclEntry;
    const Acl none;
    // Mode 0600 has bits for the owner alone, so owning the node must be enough.
    QTest::newRow("owner") << 0600 << true << false << false << false << none << true << true << ""
                           << "";
    QTest::newRow("in the group") << 0660 << false << true << true << false << none << true << true
                                  << ""
                                  << "";
    QTest::newRow("others may") << 0666 << false << false << false << false << none << true << true
                                << ""
                                << "";
    // Neither the session nor the user database has the group, so the advice is to add the user to
    // it.
    QTest::newRow("not in the group") << 0660 << false << false << false << false << none << false
                                      << false << Finding::PermissionGroup << "sudo adduser pupil ";
    // Groups are handed to a session at login. The user database already lists the group here, so
    // adding the user again would change nothing; only a new login helps.
    QTest::newRow("added to the group, not logged in again")
            << 0660 << false << false << true << false << none << false << false
            << Finding::PermissionRelogin << "log out and in again";
    // The tag is there but the node carries no entry for the user. Plugging the board in again
    // makes udev handle the device anew and apply the rule.
    QTest::newRow("uaccess rule installed, no entry for the user")
            << 0660 << false << false << false << true << none << false << false
            << Finding::PermissionUaccess << "unplug the board and plug it in again";
    // The user is in the group, but 0640 gives the group 4 (r--): reading passes, writing does
    // not. The detail therefore has to speak of the mode.
    QTest::newRow("group may only read") << 0640 << false << true << true << false << none << true
                                         << false << Finding::PermissionGroup << "mode 0660";
    // What the uaccess tag leaves: user:pupil:rw- with mask rw-.
    QTest::newRow("uaccess entry") << 0660 << false << false << false << true
                                   << Acl{{E::UserObj, 6, 0},
                                          {E::User, 6, 0},
                                          {E::GroupObj, 6, 0},
                                          {E::Mask, 6, 0},
                                          {E::Other, 0, 0}}
                                   << true << true << ""
                                   << "";
    // On a node with an ACL the group bits of the mode show the mask, hence 0640 beside mask 4.
    // The user's entry of 6 (rw-) cut by mask 4 (r--) leaves 4: readable, not writable. The empty
    // last column accepts any detail, since every string contains "".
    QTest::newRow("uaccess entry under a read-only mask")
            << 0640 << false << false << false << true
            << Acl{{E::UserObj, 6, 0},
                   {E::User, 6, 0},
                   {E::GroupObj, 6, 0},
                   {E::Mask, 4, 0},
                   {E::Other, 0, 0}}
            << true << false << Finding::PermissionGroup << "";
}

// Fills the report by hand instead of calling examine(), because the user and, in one row, the
// ownership are made up. Mode and group come from a real file.
void tst_PortDiagnosis::access()
{
    QFETCH(int, mode);
    QFETCH(bool, owner);
    QFETCH(bool, groupNow);
    QFETCH(bool, groupAtLogin);
    QFETCH(bool, uaccessRule);
    QFETCH(Acl, acl);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    QFETCH(QString, cause);
    QFETCH(QString, fix);

    QTemporaryDir dir;
    const QString device = dir.path() + "/ttyACM0";
    QVERIFY(writeFile(device, ""));
    // chmod() sets the mode exactly, while the mode of a newly created file is cut by the umask.
    QCOMPARE(::chmod(QFile::encodeName(device).constData(), mode_t(mode)), 0);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(device).constData(), &info), 0);

    Identity pupil;
    // Differs from the file's owner whoever runs the suite: for root, 0 + 4242 gives an ordinary
    // user.
    pupil.uid = info.st_uid + 4242;
    // Giving the file to another user would need privileges, so only the owner passed to
    // evaluate() is changed.
    const quint32 ownerUid = owner ? pupil.uid : info.st_uid;
    pupil.name = "pupil";
    if (groupNow)
        pupil.sessionGroups.append(info.st_gid);
    if (groupAtLogin)
        pupil.configuredGroups.append(info.st_gid);
    // The table is filled before the user's id is known and leaves it at 0. Without this step a
    // User entry would name root instead of pupil.
    for (DeviceAccess::AclEntry &entry : acl) {
        if (entry.tag == DeviceAccess::AclEntry::User)
            entry.id = pupil.uid;
    }
    const QString rules = dir.path() + "/rules.d";
    QVERIFY(QDir().mkpath(rules));
    // The first line jumps to the label for anything outside the tty subsystem. The second goes by
    // the kernel name alone, so the lookup below must find it even with vendor and product 0.
    if (uaccessRule)
        QVERIFY(writeFile(rules + "/70-boardlink.rules",
                          "SUBSYSTEM!=\"tty\", GOTO=\"end\"\nKERNEL==\"ttyACM[0-9]*\", "
                          "TAG+=\"uaccess\"\nLABEL=\"end\"\n"));

    PortDiagnosis::Report report;
    report.device = device;
    report.kernelName = "ttyACM0";
    report.who = pupil;
    report.access = DeviceAccess::evaluate(info.st_mode, ownerUid, info.st_gid, acl, pupil);
    report.exists = true;
    report.uaccessRule = UdevRules({rules}).uaccessRuleFor("ttyACM0", 0, 0);
    // The rule must be found exactly when the row installs one, or the cause below would be judged
    // on a different scene.
    QCOMPARE(report.uaccessRule.isEmpty(), !uaccessRule);
    QCOMPARE(report.access.readable, readable);
    QCOMPARE(report.access.writable, writable);

    const Finding finding = PortDiagnosis::permission(report);
    QCOMPARE(finding.cause, cause);
    if (!cause.isEmpty()) {
        QVERIFY2(finding.detail.startsWith("this user (pupil) may not open " + device),
                 qPrintable(finding.detail));
        QVERIFY2(finding.detail.contains(fix), qPrintable(finding.detail));
    }
    // Root passes the same node whatever its mode.
    QVERIFY(DeviceAccess::evaluate(info.st_mode, info.st_uid, info.st_gid, acl, root()).allowed());
}

// The ACL as udev's uaccess tag writes it, read back from the node itself.
void tst_PortDiagnosis::aclOfTheNode()
{
    QTemporaryDir dir;
    const QString device = dir.path() + "/ttyACM0";
    QVERIFY(writeFile(device, ""));
    QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0660), 0);
    const quint32 pupil = 4242;
    // The attribute's binary form is little-endian: a 32-bit version, then 8 bytes for each entry
    // (16-bit tag, 16-bit permissions, 32-bit id). Five entries make 4 + 5 * 8 = 44 bytes.
    QByteArray xattr;
    // Goes byte by byte, so the result does not depend on the machine's byte order: 0x1234 is
    // stored as 34 12.
    const auto put16 = [&](quint16 v) { xattr.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto put32 = [&](quint32 v) {
        put16(quint16(v & 0xffff));
        put16(quint16(v >> 16));
    };
    put32(2);
    // The same five entries as in the "uaccess entry" row: owner, named user, owning group, mask,
    // others. The kernel wants them sorted by tag. Only the named user has an id; the others carry
    // 0xffffffff, meaning none.
    for (const auto &entry : {std::array<quint32, 3>{0x01, 6, 0xffffffff},
                              std::array<quint32, 3>{0x02, 6, pupil},
                              std::array<quint32, 3>{0x04, 6, 0xffffffff},
                              std::array<quint32, 3>{0x10, 6, 0xffffffff},
                              std::array<quint32, 3>{0x20, 0, 0xffffffff}}) {
        put16(quint16(entry[0]));
        put16(quint16(entry[1]));
        put32(entry[2]);
    }
    // Without ACL support in the file system under the temporary folder there is nothing to read
    // back, so the test is skipped and not failed.
    if (::setxattr(QFile::encodeName(device).constData(),
                   "system.posix_acl_access",
                   xattr.constData(),
                   size_t(xattr.size()),
                   0)
        != 0)
        QSKIP("this file system keeps no access ACLs");
    Identity who;
    who.uid = pupil;
    who.name = "pupil";
    const DeviceAccess access = DeviceAccess::of(device, who);
    QVERIFY(access.aclNamesUser);
    QVERIFY(access.allowed());
    // The next user id has no entry and no groups, and others have 0, so access must be refused.
    // This shows that the entry is matched by its id and not by being there.
    who.uid = pupil + 1;
    QVERIFY(!DeviceAccess::of(device, who).allowed());
}

void tst_PortDiagnosis::holders_data()
{
    QTest::addColumn<QString>("holder"); // "", the program's name, or "self"
    QTest::addColumn<bool>("byLink");    // examined through a link to the device
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("text");
    QTest::newRow("another program") << "holdport" << false << Finding::PortHeld
                                     << "is held by another program, holdport (pid ";
    QTest::newRow("another program, through a link")
            << "holdport" << true << Finding::PortHeld << "holdport (pid ";
    // Runs the same helper program as the rows above under another file name, so only the command
    // name in /proc can lead to this cause.
    QTest::newRow("ModemManager probing") << "ModemManager" << false << Finding::ModemManager
                                          << "sudo systemctl disable --now ModemManager";
    QTest::newRow("this agent") << "self" << false << Finding::PortHeldByMonitor
                                << "held by a serial monitor of a page on this agent";
    QTest::newRow("nobody") << "" << false << ""
                            << "";
}

void tst_PortDiagnosis::holders()
{
    QFETCH(QString, holder);
    QFETCH(bool, byLink);
    QFETCH(QString, cause);
    QFETCH(QString, text);

    // A port nobody has open: the slave side is closed again at once.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // The master has to stay open to the end: once it is closed the slave's node disappears from
    // /dev/pts, and the report would say that the port does not exist.
    const auto closeMaster = qScopeGuard([&] { ::close(master); });
    QString device = QString::fromLocal8Bit(name);
    std::unique_ptr<PtyDevice> own;
    if (holder == "self") {
        own = std::make_unique<PtyDevice>(); // keeps its slave open, as a monitor does
        QVERIFY(own->isValid());
        device = own->portName();
    }
    std::unique_ptr<NamedProcess> program;
    if (!holder.isEmpty() && holder != "self") {
        program = std::make_unique<NamedProcess>(HOLDPORT_EXECUTABLE, holder, QStringList{device});
        QVERIFY(program->pid() > 0);
        // Output may arrive in pieces, so it is gathered over the tries. Without this wait
        // examine() could look at /proc before the program has opened the port.
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
                (said += program->process().readAllStandardOutput()).contains("held"), 30000);
    }
    QTemporaryDir dir;
    // /proc shows an open file under its real path, such as /dev/pts/5, so a holder is found only
    // if the link is resolved first.
    if (byLink) {
        QVERIFY(QFile::link(device, dir.path() + "/ttyUSB0"));
        device = dir.path() + "/ttyUSB0";
    }

    // The rule folder holds no rule files, which keeps the rules installed on this machine out of
    // the result. The process folder is not replaced, so the programs started above can be seen.
    PortDiagnosis::Environment environment;
    environment.identity = root();
    environment.ruleFolders = QStringList{dir.path()};
    const PortDiagnosis::Report report = PortDiagnosis(environment).examine(device);
    QVERIFY(report.exists);
    const Finding finding = PortDiagnosis::holder(report);
    QCOMPARE(finding.cause, cause);
    QVERIFY2(finding.detail.contains(text), qPrintable(finding.detail));
    // The pid ties the finding to the process started here. openFailure() must reach the same
    // cause from the same report.
    if (program) {
        QVERIFY(finding.detail.contains(QString("(pid %1)").arg(program->pid())));
        QCOMPARE(PortDiagnosis::openFailure(report).cause, cause);
    }
    if (holder.isEmpty())
        QVERIFY(report.holders.holders.isEmpty());
}

void tst_PortDiagnosis::goneAndServices_data()
{
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("running"); // a service this row runs, or ""
    QTest::addColumn<bool>("brlttyRule");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("text");

    QTest::newRow("gone") << "ttyACM3" << false << 0 << 0 << "" << false << Finding::PortVanished
                          << "went away: the board was unplugged";
    // A device that is gone has no USB identifiers left to ask for (0 and 0), so the cause has to
    // come from the name ttyUSB together with a trace of brltty: its rule here, its process in the
    // next row.
    QTest::newRow("gone CH340, brltty's rule installed")
            << "ttyUSB0" << false << 0 << 0 << "" << true << Finding::Brltty
            << "sudo apt remove brltty";
    QTest::newRow("gone CH340, brltty running")
            << "ttyUSB0" << false << 0 << 0 << "brltty" << false << Finding::Brltty
            << "claims CH340/CH341 USB serial adapters (1a86:7523)";
    // The same rule is installed, but a CH340 appears as ttyUSB, so a lost ttyACM is not put down
    // to brltty.
    QTest::newRow("gone ttyACM, brltty's rule installed")
            << "ttyACM0" << false << 0 << 0 << "" << true << Finding::PortVanished << "went away";
    QTest::newRow("CH340 present, brltty's rule claims it")
            << "ttyUSB0" << true << 0x1a86 << 0x7523 << "" << true << Finding::Brltty
            << "claims this board's USB serial adapter (1a86:7523)";
    QTest::newRow("ModemManager runs") << "ttyACM0" << true << 0x2341 << 0x0043 << "ModemManager"
                                       << false << Finding::ModemManager << "ID_MM_DEVICE_IGNORE";
    QTest::newRow("ModemManager runs, not a port it probes")
            << "ttyS0" << true << 0 << 0 << "ModemManager" << false << ""
            << "";
    // The rule names 1a86:7523 and this board is 2341:0043, so an installed brltty rule alone must
    // give no finding.
    QTest::newRow("nothing") << "ttyACM0" << true << 0x2341 << 0x0043 << "" << true << ""
                             << "";
}

void tst_PortDiagnosis::goneAndServices()
{
    QFETCH(QString, deviceName);
    QFETCH(bool, exists);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, running);
    QFETCH(bool, brlttyRule);
    QFETCH(QString, cause);
    QFETCH(QString, text);

    QTemporaryDir dir;
    const QString device = dir.path() + "/" + deviceName;
    if (exists)
        QVERIFY(writeFile(device, ""));
    const QString rules = dir.path() + "/rules.d";
    QVERIFY(QDir().mkpath(rules));
    if (brlttyRule)
        QVERIFY(writeFile(rules + "/85-brltty.rules", kBrlttyRule));
    std::unique_ptr<NamedProcess> service;
    if (!running.isEmpty()) {
        // The sleep lasts longer than the row needs; the destructor ends it early.
        service = std::make_unique<NamedProcess>("/bin/sleep", running, QStringList{"120"});
        QVERIFY(service->pid() > 0);
    }

    PortDiagnosis::Environment environment;
    environment.identity = root();
    environment.ruleFolders = QStringList{rules};
    // The row sees its own service's process only: other tests that run at
    // the same time start a ModemManager and a brltty of their own.
    const QString processes = dir.path() + "/proc";
    QVERIFY(QDir().mkpath(processes));
    // The link is named after the pid and leads to the live entry in /proc, so the details read
    // through it are those of the real process.
    if (service)
        QVERIFY(QFile::link(QString("/proc/%1").arg(service->pid()),
                            QString("%1/%2").arg(processes).arg(service->pid())));
    environment.procRoot = processes;
    const PortDiagnosis::Report report
            = PortDiagnosis(environment).examine(device, quint16(vendor), quint16(product));
    // The process must also be filed under the right service, which the cause alone would not show
    // for both.
    if (service) {
        const GrabbingServices::Service seen
                = running == "brltty" ? report.brltty : report.modemManager;
        QCOMPARE(seen.pid, service->pid());
    }
    const QList<Finding> findings = PortDiagnosis::findings(report);
    // value(0) gives a default Finding when the list is empty, where first() would have nothing to
    // return.
    if (cause.isEmpty()) {
        QVERIFY2(findings.isEmpty(), qPrintable(findings.value(0).logText()));
        return;
    }
    QVERIFY(!findings.isEmpty());
    // Only the first finding is compared, so the order of the list matters and further findings
    // may follow.
    QCOMPARE(findings.first().cause, cause);
    QVERIFY2(findings.first().detail.contains(text), qPrintable(findings.first().detail));
    if (!exists)
        QCOMPARE(PortDiagnosis::openFailure(report).cause, cause);
}

// "ttyUSB0" from a page is /dev/ttyUSB0, not a file that happens to lie in
// the working directory.
void tst_PortDiagnosis::bareNameIsANodeOfDev()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.path() + "/ttyNOPE0", ""));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // The working directory belongs to the whole process, so it is restored even when a check
    // fails. Being declared after dir, the guard runs before the folder is removed.
    const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    PortDiagnosis::Environment environment;
    environment.identity = root();
    const PortDiagnosis diagnosis(environment);
    const PortDiagnosis::Report missing = diagnosis.examine("ttyNOPE0");
    QVERIFY(!missing.exists);
    QCOMPARE(PortDiagnosis::missing(missing).cause, QString(Finding::PortMissing));
    // The counterpart: /dev/null is there on any Linux system, so a bare name is really looked up
    // in /dev and not just reported as missing.
    QVERIFY(diagnosis.examine("null").exists);
}

// The rule the package installs covers the boards it is meant for.
void tst_PortDiagnosis::packagedUaccessRule_data()
{
    QTest::addColumn<QString>("kernelName");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<bool>("covered");
    // Identifiers of 0 show that the name ttyACM is enough, while the ttyUSB rows below depend on
    // vendor and product.
    QTest::newRow("any CDC-ACM board") << "ttyACM4" << 0 << 0 << true;
    QTest::newRow("CH340") << "ttyUSB0" << 0x1a86 << 0x7523 << true;
    QTest::newRow("micro:bit") << "ttyACM0" << 0x0d28 << 0x0204 << true;
    QTest::newRow("unknown USB serial chip") << "ttyUSB1" << 0x067b << 0x2303 << false;
    QTest::newRow("built-in serial port") << "ttyS0" << 0 << 0 << false;
}

void tst_PortDiagnosis::packagedUaccessRule()
{
    QFETCH(QString, kernelName);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(bool, covered);
    QTemporaryDir dir;
    // Reads the very file named by the build, so an edit to it is tested here. It lies alone in
    // the folder, and no other rule can cover a board in its place.
    QVERIFY(QFile::copy(PACKAGED_UDEV_RULE, dir.path() + "/70-boardlink.rules"));
    const QString rule
            = UdevRules({dir.path()}).uaccessRuleFor(kernelName, quint16(vendor), quint16(product));
    QCOMPARE(!rule.isEmpty(), covered);
}

QTEST_GUILESS_MAIN(tst_PortDiagnosis)
#include "tst_portdiagnosis.moc"

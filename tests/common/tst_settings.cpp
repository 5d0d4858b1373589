/*
 * Builds Settings from command lines, INI files and the environment, and checks the values, their
 * precedence, the refusals and the summary of what differs from the defaults. Nearly every test
 * goes through parse(), which does what a program start would do but hands the error back. The
 * tests share one temporary folder and the process environment, so they remove INI files and set
 * or unset variables before they parse. An INI file is written in a block of its own, because
 * QSettings saves it at the latest when it is destroyed.
 */
#include "settings.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

class tst_Settings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults();
    void commandLine();
    void iniFileAndPrecedence();
    void badValues_data();
    void badValues();
    void arduinoRootPrefersThePackagedOne();
    void changedFromDefaults_data();
    void changedFromDefaults();
    void everyOptionShowsWhenChanged_data();
    void everyOptionShowsWhenChanged();
    void compileToken_data();
    void compileToken();

private:
    // No value means refused, whether by the command line parser or by Settings; `error` may be
    // left out when the test does not look at the words.
    static std::optional<Settings> parse(const QStringList &arguments, QString *error = nullptr);
    QTemporaryDir m_dir;
};

void tst_Settings::compileToken_data()
{
    // Where the lab's token comes from: the file the option names, else the
    // environment, else the INI file; never from the command line itself.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("file");  // the first line of the token file; empty: none
    QTest::addColumn<QByteArray>("token"); // empty with `ok` false: refused
    QTest::addColumn<bool>("ok");
    // Three different values, so that a wrong order of precedence shows up as the wrong token and
    // not just as a missing one.
    const QByteArray a = "ini-token-0123456789", b = "env-token-0123456789",
                     c = "file-token-0123456789";
    // No token at all is a valid setup, not an error.
    QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << true;
    QTest::newRow("INI file") << a << QByteArray() << QByteArray() << a << true;
    QTest::newRow("environment over INI") << a << b << QByteArray() << b << true;
    // The file gets two lines, and only the first may become the token.
    QTest::newRow("file over both") << a << b << c + "\nsecond line" << c << true;
    QTest::newRow("too short") << QByteArray("short") << QByteArray() << QByteArray()
                               << QByteArray() << false;
    // The token comes from a file here, so the check on its form is not just for the INI value.
    QTest::newRow("a space inside") << QByteArray() << QByteArray()
                                    << QByteArray("abc def ghi jkl mno") << QByteArray() << false;
}

// Lays out the row's three sources, parses once and compares the token, or looks for the word
// "token" in the refusal. An empty column means that its source is absent, not that it is there
// with an empty value.
void tst_Settings::compileToken()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, token);
    QFETCH(bool, ok);
    const QString config = m_dir.filePath("token.ini");
    // All rows use the same path, and QSettings merges into a file that exists, so an earlier
    // row's compile-token would otherwise still be in it.
    QFile::remove(config);
    {
        // The block ends before parse() so that the destructor has written the file by then.
        QSettings settings(config, QSettings::IniFormat);
        settings.setValue("event-port", 1235); // so that the file exists
        if (!ini.isEmpty())
            settings.setValue("compile-token", QString::fromLatin1(ini));
    }
    if (environment.isEmpty())
        qunsetenv("BOARDLINK_COMPILE_TOKEN");
    else
        qputenv("BOARDLINK_COMPILE_TOKEN", environment);
    QStringList arguments{"--config", config};
    // Without a file in the row the option is not passed at all, which lets the environment or the
    // INI value through.
    if (!file.isEmpty()) {
        const QString path = m_dir.filePath("token");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file + "\n");
        // Closing writes out the buffer, which must happen before parse() reads the file.
        out.close();
        arguments += {"--compile-token-file", path};
    }
    QString error;
    const auto settings = parse(arguments, &error);
    // This comes before the checks because a failed QCOMPARE returns at once and would leave the
    // token set for the tests that follow.
    qunsetenv("BOARDLINK_COMPILE_TOKEN");
    QCOMPARE(bool(settings), ok);
    // The check above has returned if `settings` and `ok` disagree, so the value can be read here
    // without another test.
    if (ok)
        QCOMPARE(settings->compileToken, token);
    else
        QVERIFY2(error.contains("token"), qPrintable(error));
}

// Runs both steps that can refuse a command line: the parser rejects unknown options, and
// fromParser() rejects values. Both end in an empty optional with the reason in `error`.
std::optional<Settings> tst_Settings::parse(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    Settings::addOptions(parser);
    // The parser takes the first entry as the program's name, hence "agent". parse() is used and
    // not process(), which would end the test program on a bad option.
    if (!parser.parse(QStringList{"agent"} + arguments)) {
        if (error)
            *error = parser.errorText();
        return std::nullopt;
    }
    QString ignored;
    // fromParser() gets a valid pointer in either case, so a caller of this helper can pass none.
    return Settings::fromParser(parser, error ? error : &ignored);
}

void tst_Settings::defaults()
{
    // Point --config at nothing that exists in the user's config folder.
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    const auto settings = parse({});
    QVERIFY(settings);
    QCOMPARE(settings->headless, false);
    QCOMPARE(settings->eventPort, quint16(1235));
    QCOMPARE(settings->passthPort, quint16(1234));
    // The outer parentheses keep the macro from taking the commas inside the braces for further
    // arguments.
    QCOMPARE(settings->listenAddresses,
             (QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("::1")}));
    QVERIFY(settings->allowedOrigins.isEmpty());
    // 16 MiB, that is 16,777,216 bytes.
    QCOMPARE(settings->maxMessageSize, qint64(16 * 1024 * 1024));
    QCOMPARE(settings->compileHost, QString("127.0.0.1"));
    QCOMPARE(settings->compilePort, quint16(8888));
    QCOMPARE(settings->compileWaitMs, 6000);
    QCOMPARE(settings->maxQueuedBytes, qint64(4 * 1024 * 1024));
    QCOMPARE(settings->stalledPageSeconds, 120);
    // Without --build-dir the images go to the folder the program was started in.
    QCOMPARE(settings->buildFolder(), QDir::currentPath());
}

void tst_Settings::commandLine()
{
    // Gives nearly every option a value other than its default, so that one which is parsed but
    // not stored fails below. --listen and --allow-origin are given twice to show that they
    // collect values.
    const auto settings = parse({"--headless",
                                 "--listen",
                                 "0.0.0.0",
                                 "--listen",
                                 "::",
                                 "--event-port",
                                 "2235",
                                 "--passth-port",
                                 "2234",
                                 "--allow-origin",
                                 "https://a.example",
                                 "--allow-origin",
                                 "*",
                                 "--max-message-size",
                                 "1024",
                                 "--compile-host",
                                 "compile.local",
                                 "--compile-port",
                                 "9999",
                                 "--compile-wait",
                                 "30000",
                                 "--max-queued-bytes",
                                 "65536",
                                 "--stalled-page-timeout",
                                 "0",
                                 "--arduino-path",
                                 "/opt/arduino",
                                 "--build-dir",
                                 m_dir.path()});
    QVERIFY(settings);
    QVERIFY(settings->headless);
    // Addresses on the command line replace the two loopback defaults; they are not added to them.
    QCOMPARE(settings->listenAddresses,
             (QList<QHostAddress>{QHostAddress("0.0.0.0"), QHostAddress("::")}));
    QCOMPARE(settings->eventPort, quint16(2235));
    QCOMPARE(settings->passthPort, quint16(2234));
    QCOMPARE(settings->allowedOrigins, (QStringList{"https://a.example", "*"}));
    QCOMPARE(settings->maxMessageSize, qint64(1024));
    QCOMPARE(settings->compileHost, QString("compile.local"));
    QCOMPARE(settings->compilePort, quint16(9999));
    QCOMPARE(settings->compileWaitMs, 30000);
    QCOMPARE(settings->maxQueuedBytes, qint64(65536));
    // Zero is a valid value for this option, while the message size, the compile wait and the
    // queued bytes refuse it.
    QCOMPARE(settings->stalledPageSeconds, 0);
    QCOMPARE(settings->arduinoPath, QString("/opt/arduino"));
    QCOMPARE(settings->buildFolder(), m_dir.path());
}

void tst_Settings::iniFileAndPrecedence()
{
    const QString file = m_dir.filePath("agent.ini");
    {
        // The block makes sure that the file is written before parse() opens it.
        QSettings ini(file, QSettings::IniFormat);
        ini.setValue("event-port", 3235);
        ini.setValue("passth-port", 3234);
        // Options that can be repeated are stored as a string list, even with a single value.
        ini.setValue("listen", QStringList{"127.0.0.1"});
        ini.setValue("allow-origin", QStringList{"https://a.example", "https://b.example"});
        ini.setValue("headless", true);
        ini.setValue("compile-wait", 20000);
        ini.setValue("max-queued-bytes", 16777216); // as older INI files have it
        ini.setValue("stalled-page-timeout", 30);
    }
    // Only the passthrough port is given in both places, so the other values show that the file is
    // still used beside the command line.
    const auto settings = parse({"--config", file, "--passth-port", "4234"});
    QVERIFY(settings);
    QCOMPARE(settings->eventPort, quint16(3235));
    QCOMPARE(settings->passthPort, quint16(4234)); // the command line wins
    QCOMPARE(settings->listenAddresses, (QList<QHostAddress>{QHostAddress("127.0.0.1")}));
    QCOMPARE(settings->allowedOrigins, (QStringList{"https://a.example", "https://b.example"}));
    QVERIFY(settings->headless);
    QCOMPARE(settings->compileWaitMs, 20000);
    QCOMPARE(settings->maxQueuedBytes, qint64(16777216));
    QCOMPARE(settings->stalledPageSeconds, 30);
    // The same file again, now with its compile wait of 20000 overridden, to show that the
    // precedence is not special to ports.
    const auto overridden = parse({"--config", file, "--compile-wait", "9000"});
    QVERIFY(overridden);
    QCOMPARE(overridden->compileWaitMs, 9000);
}

void tst_Settings::badValues_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("port not a number") << QStringList{"--event-port", "x"};
    // A port has 16 bits, so 65535 is the highest; 70000 must be refused and not cut down to 4464.
    QTest::newRow("port too large") << QStringList{"--passth-port", "70000"};
    QTest::newRow("bad address") << QStringList{"--listen", "localhostt"};
    QTest::newRow("zero message size") << QStringList{"--max-message-size", "0"};
    QTest::newRow("zero compile wait") << QStringList{"--compile-wait", "0"};
    // A number followed by a unit is refused as a whole; the 6 is not taken on its own.
    QTest::newRow("compile wait not a number") << QStringList{"--compile-wait", "6s"};
    QTest::newRow("zero queued bytes") << QStringList{"--max-queued-bytes", "0"};
    QTest::newRow("negative stalled-page timeout") << QStringList{"--stalled-page-timeout", "-1"};
    QTest::newRow("missing config") << QStringList{"--config", "/nonexistent/agent.ini"};
    // The one row that the command line parser itself refuses; the others pass it and fail in
    // Settings::fromParser().
    QTest::newRow("unknown option") << QStringList{"--frobnicate"};
}

void tst_Settings::badValues()
{
    QFETCH(QStringList, arguments);
    QString error;
    QVERIFY(!parse(arguments, &error));
    // A refusal must come with words for the user, whichever of the two steps made it.
    QVERIFY(!error.isEmpty());
}

// An installed package's root of links wins when it exists; without it (a
// build from source) the per-user root that scripts/run makes is the default.
void tst_Settings::arduinoRootPrefersThePackagedOne()
{
    // The folder is not made yet, and the order matters: the first comparison needs it missing,
    // and the same call after mkpath() must give the other answer.
    const QString packaged = m_dir.filePath("lib/boardlink/arduino");
    const QString perUser = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                            + "/boardlink/arduino";
    QCOMPARE(Settings::defaultArduinoPath(packaged), perUser);
    QCOMPARE(Settings::defaultArduinoPath(QString()), perUser);
    QVERIFY(QDir().mkpath(packaged));
    QCOMPARE(Settings::defaultArduinoPath(packaged), packaged);
    // A file of that name is not a root.
    const QString file = m_dir.filePath("not-a-folder");
    QFile touch(file);
    QVERIFY(touch.open(QIODevice::WriteOnly));
    touch.close();
    QCOMPARE(Settings::defaultArduinoPath(file), perUser);
}

void tst_Settings::changedFromDefaults_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("changed");
    // With nothing changed the list is empty; there is no line that says so.
    QTest::newRow("none") << QStringList() << QStringList();
    // The passthrough port is given but equals its default of 1234, so it has no line. The lines
    // follow an order of their own, with headless before event-port although it is given later.
    // Port 0 and an empty text are changes too, the text shown as a pair of quotes.
    QTest::newRow("ports, a flag and an empty text")
            << QStringList{"--event-port",
                           "0",
                           "--headless",
                           "--log-file",
                           "",
                           "--passth-port",
                           "1234"}
            << QStringList{"headless true", "event-port 0", "log-file \"\""};
    // The values of a repeated option share one line, joined by commas without spaces.
    QTest::newRow("lists") << QStringList{"--listen",
                                          "::1",
                                          "--allow-origin",
                                          "https://a.example",
                                          "--allow-origin",
                                          "https://b.example"}
                           << QStringList{"listen ::1",
                                          "allow-origin https://a.example,https://b.example"};
}

void tst_Settings::changedFromDefaults()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, changed);
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    const auto settings = parse(arguments);
    QVERIFY(settings);
    // Compares the whole list, so an extra line or another order fails as well.
    QCOMPARE(settings->changedFromDefaults(), changed);

    // The INI file read comes first.
    const QString file = m_dir.filePath("changed.ini");
    {
        QSettings ini(file, QSettings::IniFormat);
        ini.setValue("compile-port", 9999);
    }
    const auto fromFile = parse(QStringList{"--config", file} + arguments);
    QVERIFY(fromFile);
    const QStringList withFile = fromFile->changedFromDefaults();
    // The two extra lines are the INI file's path and its compile port: the row without arguments
    // gives 2, the one with three changes gives 5.
    QCOMPARE(withFile.size(), changed.size() + 2);
    QCOMPARE(withFile.first(), "config " + file);
    // The port's line may stand between the others, so from here on only its presence is checked
    // and not its place.
    QVERIFY(withFile.contains("compile-port 9999"));
    for (const QString &line : changed)
        QVERIFY(withFile.contains(line));
}

void tst_Settings::everyOptionShowsWhenChanged_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("shown");

    // The file is made while the table is built and stays in the shared folder until the rows run.
    // Its row expects "compile-token (set)": the summary says that there is a token but must not
    // show it.
    const QString token = m_dir.filePath("token-file");
    QFile file(token);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a-secret-long-enough-for-a-lab-0123456789\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner); // a secret is the user's own
    // Each option the agent takes, with a value that is not its default.
    const QList<QPair<QStringList, QString>> options{
            {{"--headless"}, "headless true"},
            {{"--tray"}, "tray true"},
            {{"--listen", "::1"}, "listen ::1"},
            {{"--event-port", "2235"}, "event-port 2235"},
            {{"--passth-port", "2234"}, "passth-port 2234"},
            {{"--page-port", "0"}, "page-port 0"},
            {{"--allow-origin", "https://a.example"}, "allow-origin https://a.example"},
            {{"--max-message-size", "1000"}, "max-message-size 1000"},
            {{"--compile-host", "compile.example"}, "compile-host compile.example"},
            {{"--compile-port", "9000"}, "compile-port 9000"},
            {{"--compile-wait", "100"}, "compile-wait 100"},
            {{"--compile-token-file", token}, "compile-token (set)"},
            {{"--arduino-path", "/opt/arduino"}, "arduino-path /opt/arduino"},
            {{"--build-dir", "/tmp/images"}, "build-dir /tmp/images"},
            {{"--max-queued-bytes", "1000"}, "max-queued-bytes 1000"},
            {{"--stalled-page-timeout", "5"}, "stalled-page-timeout 5"},
            {{"--log-file", "/tmp/agent.log"}, "log-file /tmp/agent.log"},
    };
    // Needed only for its help text, which serves as an independent list of the options to hold
    // the table against.
    QCommandLineParser parser;
    Settings::addOptions(parser);
    QStringList covered{"help", "help-all", "version", "config"}; // not settings themselves
    for (const auto &option : options) {
        // Cuts off the two dashes, so "--event-port" is noted as "event-port", the form the help
        // text search yields.
        covered.append(option.first.first().mid(2));
        QTest::newRow(qPrintable(option.first.first())) << option.first << option.second;
    }
    // A new option must show in the line too, and so in this table. The
    // help text names the program from the application's arguments.
    int argc = 1;
    char name[] = "agent";
    char *argv[] = {name, nullptr};
    // helpText() needs an application object, and this program's main makes none. QCoreApplication
    // keeps referring to argc and argv, so they are declared before it and outlive it. It is gone
    // again before the rows run.
    const QCoreApplication app(argc, argv);
    const QString help = parser.helpText();
    // Finds whatever follows two dashes in the help text, so an option mentioned only in another's
    // description counts too.
    QRegularExpressionMatchIterator names = QRegularExpression("--([a-z-]+)").globalMatch(help);
    while (names.hasNext()) {
        const QString name = names.next().captured(1);
        // Fails with the name of the option that has no row yet; add it to the table above with a
        // value that is not its default.
        QVERIFY2(covered.contains(name), qPrintable(name));
    }
    // And every option of the one table is in the help text.
    for (const QString &name : Settings::optionNames())
        QVERIFY2(help.contains("--" + name + ' ') && covered.contains(name), qPrintable(name));
}

void tst_Settings::everyOptionShowsWhenChanged()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, shown);
    qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    // A token in the environment would add a line of its own to every row.
    qunsetenv("BOARDLINK_COMPILE_TOKEN");
    const auto settings = parse(arguments);
    QVERIFY(settings);
    // One option must give exactly one line, so a setting that changes another along with it fails
    // here.
    QCOMPARE(settings->changedFromDefaults(), QStringList{shown});

    // The INI key is the option's name, and says the same.
    const QString file = m_dir.filePath("every-option.ini");
    // Every row writes to this path, and the key of the row before would show up as a second
    // change.
    QFile::remove(file);
    {
        QSettings ini(file, QSettings::IniFormat);
        // A flag has no second argument, so "true" is written for it: --headless becomes
        // headless=true, and --event-port 2235 becomes event-port=2235.
        ini.setValue(arguments.first().mid(2), arguments.value(1, QStringLiteral("true")));
    }
    const auto fromFile = parse({"--config", file});
    QVERIFY(fromFile);
    // The file's path always leads the list, then comes the same line as from the command line.
    QCOMPARE(fromFile->changedFromDefaults(), QStringList({"config " + file, shown}));
}

QTEST_APPLESS_MAIN(tst_Settings)
#include "tst_settings.moc"

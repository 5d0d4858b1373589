/*
 * Checks that each name in CompileSettings::optionNames() appears in the help text and, apart from
 * three that the settings line leaves out, gives the same result from the command line as from an
 * INI file. initTestCase() first points the environment at a temporary folder. The one test then
 * walks the names, looks up an example value for each and sends it through parse() twice,
 * comparing changedFromDefaults() with the expected text.
 */
#include "compilesettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// The compile server's options, walked from its one table.
class tst_CompileSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void everyOptionIsReadFromBothAndShown();

private:
    // An empty result means failure, with the reason in error, which must not be null.
    std::optional<CompileSettings> parse(const QStringList &arguments, QString *error);
    QTemporaryDir m_dir;
};

void tst_CompileSettings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // None of the user's folders or settings.
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    qputenv("BOARDLINK_MANUAL_PAGE", "1"); // --help leaves out what it found
    qunsetenv("BOARDLINK_COMPILE_TOKEN");
}

std::optional<CompileSettings> tst_CompileSettings::parse(const QStringList &arguments,
                                                          QString *error)
{
    // A new parser for each call, so no value set by an earlier call carries over.
    QCommandLineParser parser;
    CompileSettings::addOptions(parser);
    // The list begins with a program name because QCommandLineParser skips the first entry.
    // parse() reports errors to the caller, where process() would end the test program.
    if (!parser.parse(QStringList{"compile-server"} + arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    return CompileSettings::fromParser(parser, error);
}

void tst_CompileSettings::everyOptionIsReadFromBothAndShown()
{
    // The settings line must show "token (set)" for this option, not the path or the token.
    const QString token = m_dir.filePath("token");
    {
        // The block closes the file, so its content is on disk before an option makes the settings
        // read it.
        QFile file(token);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a-token-long-enough-0123456789\n");
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString cache = m_dir.filePath("cache");
    const QString temp = m_dir.filePath("temp");
    // For each option: a value that is not its default and the settings
    // line's text for it. An option added without one fails here.
    const QMap<QString, QPair<QString, QString>> examples{
            {"listen", {"::1", "listen ::1"}},
            {"port", {"9999", "port 9999"}},
            {"max-sketch-bytes", {"1000", "max-sketch-bytes 1000"}},
            {"compile-timeout-ms", {"7000", "compile-timeout-ms 7000"}},
            {"compile-memory-mib", {"0", "compile-memory-mib 0"}},
            {"max-concurrent", {"3", "max-concurrent 3"}},
            {"max-queue", {"7", "max-queue 7"}},
            {"queue-timeout-ms", {"900", "queue-timeout-ms 900"}},
            {"max-per-client", {"2", "max-per-client 2"}},
            {"allow-clients", {"10.0.0.0/8", "allow-clients 10.0.0.0/8"}},
            {"token-file", {token, "token (set)"}},
            {"server-names", {"lab.example", "server-names lab.example"}},
            {"trusted-proxies", {"10.1.2.3/32", "trusted-proxies 10.1.2.3/32"}},
            {"max-message-bytes", {"1000", "max-message-bytes 1000"}},
            {"request-timeout-ms", {"900", "request-timeout-ms 900"}},
            {"max-connections", {"9", "max-connections 9"}},
            {"max-connections-per-client", {"3", "max-connections-per-client 3"}},
            {"sandbox", {"check", "sandbox check"}},
            {"build-cache", {cache, "build-cache " + cache}},
            {"temp-dir", {temp, "temp-dir " + temp}},
            {"warm-up", {"no", "warm-up no"}},
            {"log-file", {"", "log-file \"\""}},
    };
    // Not in the settings line: the file itself, which every row below uses,
    // and the folders, which the log's board lines name.
    const QStringList unshown{"config", "hardware-dir", "libraries-dir"};

    QCommandLineParser parser;
    CompileSettings::addOptions(parser);
    // QCoreApplication keeps referring to argc and argv, so both are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "compile-server";
    char *argv[] = {name, nullptr};
    const QCoreApplication app(argc, argv); // the help text names the program from it
    const QString help = parser.helpText();
    for (const QString &option : CompileSettings::optionNames()) {
        // The space after the name matters: without it, "--max-connections" would be found inside
        // "--max-connections-per-client".
        QVERIFY2(help.contains("--" + option + ' '), qPrintable(option));
        if (unshown.contains(option))
            continue;
        QVERIFY2(examples.contains(option), qPrintable("no example for --" + option));
        const auto [value, shown] = examples.value(option);
        QString error;
        const auto fromCommandLine = parse({"--" + option, value}, &error);
        QVERIFY2(fromCommandLine, qPrintable(option + ": " + error));
        // Compares the whole list, so an option that also changes another setting fails. For port,
        // the list must be exactly "port 9999".
        QCOMPARE(fromCommandLine->changedFromDefaults(), QStringList{shown});

        const QString file = m_dir.filePath("table.ini");
        // QSettings adds to a file that exists. Without the removal, the port row would still hold
        // the listen value from an earlier pass and show two changes.
        QFile::remove(file);
        {
            // The block matters: the destructor of QSettings writes the value out before parse()
            // reads the file.
            QSettings ini(file, QSettings::IniFormat);
            ini.setValue(option, value);
        }
        const auto fromFile = parse({"--config", file}, &error);
        QVERIFY2(fromFile, qPrintable(option + ": " + error));
        // The file's own entry comes first, then the option read from it.
        QCOMPARE(fromFile->changedFromDefaults(), QStringList({"config " + file, shown}));
    }
}

// Creates no application object, which leaves room for the one the test makes itself; there may be
// just one at a time.
QTEST_APPLESS_MAIN(tst_CompileSettings)
#include "tst_compilesettings.moc"

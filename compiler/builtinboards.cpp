#include "builtinboards.h"

#include "arduinofolders.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>

namespace {

const char kDebianAvrCore[] = "/usr/share/arduino/hardware/arduino/avr/platform.txt";
// Debian's arduino-builder ships a platform.txt of its own that every
// -hardware list starts with.
const char kBuilderFolder[] = "/usr/share/arduino-builder";
// Debian's arm toolchain, one file from each package the compile needs.
const struct
{
    const char *file;
    const char *package;
} kArmToolchain[] = {
        {"/usr/bin/arm-none-eabi-gcc", "gcc-arm-none-eabi"},
        {"/usr/lib/arm-none-eabi/newlib/libc.a", "libnewlib-arm-none-eabi"},
        {"/usr/lib/arm-none-eabi/newlib/libstdc++.a", "libstdc++-arm-none-eabi-newlib"},
};
const char kArmToolchainPackages[]
        = "gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib";

// What a core's platform.txt runs (its compiler.*.cmd) and the prototype
// pass's ctags, linked into the recipe's -tools folder.
QStringList programs(const QString &prefix, const QString &archiver)
{
    QStringList paths;
    for (const QString &tool : {QStringLiteral("gcc"),
                                QStringLiteral("g++"),
                                archiver,
                                QStringLiteral("objcopy"),
                                QStringLiteral("size")})
        paths.append(QStringLiteral("/usr/bin/%1-%2").arg(prefix, tool));
    paths.append(QStringLiteral("/usr/bin/arduino-ctags"));
    return paths;
}

struct Builder
{
    QStringList hardware;
    QStringList options; // before -fqbn
    QString fqbn;
    QStringList prefs;
};

// The arduino-builder command line; every path quoted, for folders with
// spaces in their names.
QString builderCommand(const Builder &builder, const QStringList &libraries)
{
    QStringList args{QStringLiteral("arduino-builder"), QStringLiteral("-compile")};
    for (const QString &folder : builder.hardware) {
        if (!folder.isEmpty())
            args << QStringLiteral("-hardware") << BoardRecipe::quoted(folder);
    }
    args << QStringLiteral("-tools {tools_dir}");
    for (const QString &folder : libraries)
        args << QStringLiteral("-libraries") << BoardRecipe::quoted(folder);
    args << builder.options << QStringLiteral("-fqbn") << builder.fqbn;
    for (const QString &pref : builder.prefs)
        args << QStringLiteral("-prefs") << BoardRecipe::quoted(pref);
    args << QStringLiteral("-build-cache {build_cache} -build-path {output_dir} {sketch_file}");
    return args.join(QLatin1Char(' '));
}

QString missingBuilder(const QString &board)
{
    if (!QStandardPaths::findExecutable(QStringLiteral("arduino-builder")).isEmpty())
        return {};
    return QStringLiteral("board %1 needs arduino-builder: install Debian's arduino-builder")
            .arg(board);
}

QString folderList(const QStringList &folders)
{
    return folders.isEmpty() ? QStringLiteral("(no folder)") : folders.join(QStringLiteral(", "));
}

BoardRecipe arduinoUno(const QStringList &libraries)
{
    // gcc-avr 5.4 defines DECIMAL_DIG for C only; the core's C++ needs it too.
    // -build-cache keeps the core archive between requests (about 2 s cold,
    // 0.25 s warm with its own tools folder). The user's own AVR cores are left out: a Boards
    // Manager install of arduino:avr would replace Debian's and bring a compiler of its own that
    // this command does not name.
    Builder builder{{QStringLiteral("/usr/share/arduino/hardware"), QLatin1String(kBuilderFolder)},
                    {QStringLiteral("-core-api-version"), QStringLiteral("10807")},
                    QStringLiteral("arduino:avr:uno"),
                    {QStringLiteral("compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__")}};
    BoardRecipe recipe(builderCommand(builder, libraries),
                       QStringLiteral("sketch.ino.hex"),
                       ArduinoFolders::withLinkTargets(libraries));
    recipe.tools = programs(QStringLiteral("avr"), QStringLiteral("gcc-ar"));
    recipe.description = QStringLiteral("Arduino Uno: Debian's arduino-core-avr");
    recipe.unavailable = missingBuilder(QStringLiteral("arduinouno"));
    if (recipe.unavailable.isEmpty() && !QFileInfo::exists(QLatin1String(kDebianAvrCore))) {
        recipe.unavailable = QStringLiteral("board arduinouno needs the Arduino AVR core:"
                                            " install Debian's arduino-core-avr, gcc-avr and"
                                            " avr-libc");
    }
    return recipe;
}

QString missingArmToolchain(const QString &board)
{
    QStringList missing;
    for (const auto &part : kArmToolchain) {
        if (!QFileInfo::exists(QLatin1String(part.file)))
            missing.append(QLatin1String(part.package));
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("board %1 needs Debian's arm compiler, and %2 is missing: install %3")
            .arg(board, missing.join(QStringLiteral(", ")), QLatin1String(kArmToolchainPackages));
}

BoardRecipe microbit(const QString &board,
                     const QString &title,
                     const QString &fqbnBoard,
                     const ArduinoFolders &folders,
                     const QStringList &libraries)
{
    const ArduinoFolders::Core core
            = folders.findCore(QStringLiteral("sandeepmistry"), QStringLiteral("nRF5"));
    // The core names the compiler of the Boards Manager's tools; Debian's
    // newer one builds it as well. Bluetooth's softdevices cannot be used
    // from this core, so none is linked. -fpermissive as the AVR core has it:
    // arduino-builder's prototype pass declares a one-line loop() with a
    // static local "static void loop();", which is then only a warning, and
    // sketches written for the Uno compile alike.
    Builder builder{{QLatin1String(kBuilderFolder), core.hardwareFolder},
                    {},
                    QStringLiteral("sandeepmistry:nRF5:%1:softdevice=none").arg(fqbnBoard),
                    {QStringLiteral("runtime.tools.gcc-arm-none-eabi-5_2-2015q4.path=/usr"),
                     QStringLiteral("compiler.cpp.extra_flags=-fpermissive")}};
    BoardRecipe recipe(
            builderCommand(builder, libraries),
            QStringLiteral("sketch.ino.bin"),
            ArduinoFolders::withLinkTargets(QStringList{core.hardwareFolder} + libraries));
    recipe.tools = programs(QStringLiteral("arm-none-eabi"), QStringLiteral("ar"));
    recipe.description = QStringLiteral("%1: Arduino nRF5 core in %2").arg(title, core.path);
    recipe.unavailable = missingBuilder(board);
    if (recipe.unavailable.isEmpty() && !core.found()) {
        recipe.unavailable
                = QStringLiteral("board %1 (%2) needs the Arduino nRF5 boards core"
                                 " (sandeepmistry:nRF5, \"Nordic Semiconductor nRF5 Boards\" in"
                                 " the Arduino IDE's Boards Manager or arduino-cli), which was not"
                                 " found in: %3. Install it, or name the folder it is in with"
                                 " --hardware-dir, and restart the compile server.")
                          .arg(board, title, folderList(folders.hardware));
    }
    if (recipe.unavailable.isEmpty())
        recipe.unavailable = missingArmToolchain(board);
    return recipe;
}

} // namespace

QMap<QString, BoardRecipe> BuiltInBoards::recipes(const ArduinoFolders &folders)
{
    QStringList libraries = folders.existingLibraries();
    return {
            {QStringLiteral("arduinouno"), arduinoUno(libraries)},
            {QStringLiteral("microbit"),
             microbit(QStringLiteral("microbit"),
                      QStringLiteral("BBC micro:bit V1"),
                      QStringLiteral("BBCmicrobit"),
                      folders,
                      libraries)},
            {QStringLiteral("microbit-v2"),
             microbit(QStringLiteral("microbit-v2"),
                      QStringLiteral("BBC micro:bit V2"),
                      QStringLiteral("BBCmicrobitV2"),
                      folders,
                      libraries)},
    };
}

QStringList BuiltInBoards::slowestFirst(QStringList boards)
{
    static const QStringList slow{QStringLiteral("microbit"), QStringLiteral("microbit-v2")};
    std::stable_sort(boards.begin(), boards.end(), [](const QString &a, const QString &b) {
        const auto rank = [](const QString &name) {
            const int index = int(slow.indexOf(name));
            return index < 0 ? int(slow.size()) : index;
        };
        return rank(a) < rank(b);
    });
    return boards;
}

QString BuiltInBoards::recipeName(const QString &board,
                                  const QString &variant,
                                  const QMap<QString, BoardRecipe> &recipes)
{
    static const QRegularExpression token(
            QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,16}")));
    if (!token.match(variant).hasMatch())
        return board;
    const QString name = board + QLatin1Char('-') + variant;
    return recipes.contains(name) ? name : board;
}

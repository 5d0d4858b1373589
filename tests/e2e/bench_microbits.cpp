// Measures one image onto four micro:bits against one, and against four
// uploads in a row.
//
//   bench_microbits [rounds]   (default 3)
//
// The agent's event channel runs in this process with a compile server that
// answers at once; the boards are simulated micro:bit V2s (MicrobitSim: a
// drive folder with the firmware's DETAILS.TXT and a pseudo-terminal), each
// linked to its port through a sysfs tree, their drives listed in the other
// order. Each copy waits for the firmware's verdict as on a real board (a
// simulated drive does not mount again, so that wait runs its 1.5 s): the
// figures show how the copies overlap, not a USB drive's speed.

#include "eventwebsocketserver.h"
#include "fakecompileserver.h"
#include "microbitsim.h"
#include "pageclient.h"
#include "scriptedvolumesource.h"
#include "settings.h"
#include "spinuntil.h"
#include "sysfsfixture.h"
#include "sysfsusbtopology.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kBoards = 4;

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 10, 20, 30, 40 has size / 2 = 2 and returns 30. An empty list gives 0.
qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QJsonObject command(const QString &port)
{
    return {{"funcKey", "burnToboard"},
            {"board", "Microbit"},
            {"interface", port},
            {"interfaceType", "serial"},
            {"burnType", 0},
            {"code", QString::fromLatin1(QByteArray("void setup(){}").toBase64())}};
}

// The exact count matters twice: all_of is true for an empty list, and a surplus result would
// otherwise go unnoticed. The page has to be cleared before each measurement, or older results are
// counted too.
bool allOk(const PageClient &page, const char *key, int count)
{
    const QList<QJsonObject> results = page.messagesWithKey(key);
    return results.size() == count
           && std::all_of(results.cbegin(), results.cend(), [](const QJsonObject &result) {
                  return result.value("result") == "ok";
              });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // toInt() gives 0 for text that is not a number, and max lifts that to 1, so "abc" and "-2"
    // both run one round.
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;

    FakeCompileServer compiler;
    // 256 * 1024 is 262144 bytes, the "256 KiB image" the report below prints; change both
    // together.
    compiler.setReply(FakeCompileServer::image(QByteArray(256 * 1024, '\x5a')));
    QTemporaryDir build;
    std::vector<std::unique_ptr<MicrobitSim>> boards;
    SysfsFixture sys;
    QList<VolumeInfo> volumes;
    QStringList ports;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(std::make_unique<MicrobitSim>(QString(), MicrobitSim::Board::V2));
        if (!boards.back()->problem().isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(boards.back()->problem()));
            return 1;
        }
        const QString port = boards.back()->portName();
        // Yields sdb, sdc, sdd and sde. The same name goes into the sysfs tree and into the
        // volume's device path, which is what ties a port to its drive.
        const QString block = QStringLiteral("sd%1").arg(QChar('b' + i));
        // mid(5) drops "/dev/", so "/dev/pts/7" becomes "pts/7" and then "pts!7". The USB paths
        // run from 1-1 to 1-4.
        sys.addBoard(QStringLiteral("1-%1").arg(i + 1),
                     port.mid(5).replace('/', '!'), // /dev/pts/N is "pts!N" to the kernel
                     block);
        // Prepending leaves the drives as sde, sdd, sdc, sdb while the ports run from the first
        // board to the last, so pairing them by list position would send images to the wrong
        // boards.
        volumes.prepend(
                {"MICROBIT", boards.back()->drivePath(), true, false, false, "/dev/" + block});
        ports.append(port);
    }
    // Both instances are set before the server exists, so no upload can start with the machine's
    // real USB tree or drives.
    UsbTopology::setInstance(std::make_shared<SysfsUsbTopology>(sys.root()));
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(volumes));

    Settings settings;
    settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    // Port 0 lets the system choose a free port; the page asks serverPort() for the one it got.
    settings.eventPort = 0;
    settings.compileHost = QStringLiteral("127.0.0.1");
    settings.compilePort = compiler.port();
    settings.buildDir = build.path();
    eventWebSocketServer server(settings);
    PageClient page;
    if (!server.isListening() || !page.open(loopbackUrl(server.serverPort()))) {
        std::fprintf(stderr, "the event channel does not answer\n");
        return 1;
    }

    std::vector<qint64> one, row, batch;
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        page.clear();
        timer.start();
        page.sendJson(command(ports.first()));
        // A timeout and a result other than "ok" end the run alike. The comma expression prints
        // the message and then returns 1.
        if (!spinUntil([&] { return !page.messagesWithKey("burnToboard").isEmpty(); }, 60000)
            || !allOk(page, "burnToboard", 1))
            return std::fprintf(stderr, "one upload failed\n"), 1;
        one.push_back(timer.elapsed());

        page.clear();
        timer.start();
        for (int i = 0; i < kBoards; ++i) {
            page.sendJson(command(ports.at(i)));
            // Waiting for result i + 1 before the next command keeps the uploads from overlapping.
            // The page is not cleared within the row, so the count climbs from 1 to 4.
            if (!spinUntil([&] { return page.messagesWithKey("burnToboard").size() == i + 1; },
                           60000))
                return std::fprintf(stderr, "an upload in the row failed\n"), 1;
        }
        if (!allOk(page, "burnToboard", kBoards))
            return std::fprintf(stderr, "an upload in the row failed\n"), 1;
        row.push_back(timer.elapsed());

        page.clear();
        timer.start();
        page.sendJson({{"funcKey", "burnToboards"},
                       {"id", round},
                       {"board", "Microbit"},
                       {"interfaces", QJsonArray::fromStringList(ports)},
                       {"interfaceType", "serial"},
                       {"burnType", 0},
                       {"code", QString::fromLatin1(QByteArray("void setup(){}").toBase64())}});
        // One command brings one result per board, so the time runs until the slowest board has
        // answered.
        if (!spinUntil([&] { return page.messagesWithKey("burnToboards").size() == kBoards; },
                       60000)
            || !allOk(page, "burnToboards", kBoards))
            return std::fprintf(stderr, "the batch failed\n"), 1;
        batch.push_back(timer.elapsed());
    }
    for (const auto &board : boards) {
        // Each round gives a board one image in the row and one in the batch, and the first board
        // one more from the single upload: with 3 rounds, 9 for the first and 6 for the others. An
        // image that went to the wrong drive shows here even if its result said "ok".
        if (board->images().size() != 2 * rounds + (board == boards.front() ? rounds : 0)) {
            std::fprintf(stderr, "a board took %d images\n", int(board->images().size()));
            return 1;
        }
    }
    const qint64 oneMs = median(one);
    const qint64 batchMs = median(batch);
    std::printf("one micro:bit (256 KiB image): %lld ms\n", oneMs);
    std::printf("four micro:bits, one upload after another: %lld ms\n", median(row));
    // A single upload of 1600 ms and a batch of 2000 ms print 1.25. The goal is only printed: a
    // higher ratio does not change the exit status.
    std::printf("four micro:bits from one burnToboards: %lld ms (%.2f x one; goal <= 1.30)\n",
                batchMs,
                oneMs ? double(batchMs) / double(oneMs) : 0.0);
    std::printf("(median of %d rounds)\n", rounds);
    VolumeSource::setInstance(nullptr);
    UsbTopology::setInstance(nullptr);
    return 0;
}

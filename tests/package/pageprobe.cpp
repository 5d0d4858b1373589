// A page in one command, for checking an installed agent from outside:
// connects to the event channel, prints the first message it receives (the
// port list) on standard output and exits 0; exits 1 with the reason when the
// connection fails or nothing comes within the time limit.
//   pageprobe ws://127.0.0.1:1235 [seconds]
#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: pageprobe URL [seconds]\n");
        return 2;
    }
    const int seconds = args.size() > 2 ? args.at(2).toInt() : 30;
    QWebSocket socket;
    // The first outcome decides; the close that follows a message is none.
    bool done = false;
    auto finish = [&done](int code) {
        if (!done)
            QCoreApplication::exit(code);
        done = true;
    };
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &app, [&](const QString &text) {
        if (!done)
            std::printf("%s\n", qPrintable(text));
        finish(0);
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &app, [&] {
        if (!done)
            std::fprintf(stderr, "pageprobe: disconnected: %s\n", qPrintable(socket.errorString()));
        finish(1);
    });
    QTimer::singleShot(seconds * 1000, &app, [&] {
        if (!done)
            std::fprintf(stderr, "pageprobe: no message within %d s\n", seconds);
        finish(1);
    });
    socket.open(QUrl(args.at(1)));
    return app.exec();
}

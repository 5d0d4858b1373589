/*
 * unosim - a simulated Arduino Uno on a pseudo-terminal, for the test suite.
 *
 * An ATmega328P at 16 MHz (simavr) runs the optiboot bootloader from the boot
 * section (reset vector 0x7E00, as with the BOOTRST fuse). Its USART0 is
 * bridged to a pseudo-terminal of its own, so the real avrdude
 * (-carduino -b115200) can program it and the sketch then talks on the same
 * port.
 *
 * Protocol with the caller:
 *   - The first line on stdout is the path of the pty slave, e.g. "/dev/pts/7"
 *     (nothing else is ever written to stdout). Diagnostics go to stderr.
 *   - Runs until SIGTERM, SIGINT or SIGHUP, then exits with status 0.
 *   - Exit status 2 for bad usage, 1 for set-up failures (e.g. a bootloader
 *     hex that does not fit the flash).
 *
 * Board behaviour:
 *   - Reset-on-open: like the Uno's DTR auto-reset, the board is reset each
 *     time any process opens the pty (inotify IN_OPEN on the slave path).
 *     Such a reset is an external reset: EXTRF is set in MCUSR, so optiboot
 *     waits ~1 s for the STK500 protocol before starting the sketch.
 *     Whatever the board sent before the reset is not delivered to the new
 *     client, so it sees the sketch from its start.
 *   - Flash survives resets (only the CPU and its peripherals are reset).
 *   - Simulated time is paced to wall-clock time. A real board has a CPU of
 *     its own; to stand in for one on a loaded host, unosim raises its CPU
 *     priority where it may (it never uses more than it needs to keep pace).
 *     Without it, a starved simulator answers late, and avrdude, which sends
 *     several sync requests while it waits, reads the late answers to the
 *     earlier ones as answers to its later commands.
 *   - Output of the sketch while no process has the port open is dropped, as
 *     a USB-serial bridge does. Input is never dropped: it is held back (and
 *     the writer throttled by the pty) until the UART can take it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_hex.h>
#include <sim_io.h>
#include <sim_irq.h>

#ifndef UNOSIM_DEFAULT_BOOTLOADER
#define UNOSIM_DEFAULT_BOOTLOADER ""
#endif

/* ATmega328P specifics (data-space addresses). */
#define F_CPU_HZ 16000000ULL
#define BOOT_START 0x7E00u /* BOOTSZ = 256 words, BOOTRST programmed */
#define REG_MCUSR 0x54u
#define BIT_EXTRF 1
#define REG_UCSR0B 0xC1u
#define BIT_RXEN0 4

/* Pacing: the simulation runs in slices of at most this many cycles (1 ms). */
#define SLICE_CYCLES (F_CPU_HZ / 1000)
/* If the host falls behind by more than this, give up catching up (slip). */
#define MAX_LAG_CYCLES (F_CPU_HZ / 5)

/* Nice value asked for: enough to get the few tens of percent of a core the
 * simulation needs when busy loops share its cores. */
#define BOARD_NICE (-10)

#define RXBUF_SIZE 65536u /* host -> AVR bytes waiting for the UART */
#define TXBUF_SIZE 65536u /* AVR -> host bytes waiting for the pty */

static volatile sig_atomic_t g_quit;
static int g_verbose;

static avr_t *g_avr;
static avr_irq_t *g_irq_input;
static int g_master = -1;
static int g_client_present; /* some process has the slave open */
static char g_slave_name[PATH_MAX];
static int g_ifd = -1, g_wd = -1; /* inotify on the slave */

/* host -> AVR ring buffer */
static uint8_t g_rx[RXBUF_SIZE];
static size_t g_rx_head, g_rx_len;
static int g_flow_ok; /* UART signalled XON and not yet XOFF */
static int g_in_push;

/* AVR -> host buffer */
static uint8_t g_tx[TXBUF_SIZE];
static size_t g_tx_len;
static unsigned long g_tx_dropped;

static unsigned long g_invalid_opcodes;
static uint64_t g_run_ns; /* time spent in avr_run() since the last report */

static void logmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("unosim: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

#define VLOG(...)                                                                                  \
    do {                                                                                           \
        if (g_verbose)                                                                             \
            logmsg(__VA_ARGS__);                                                                   \
    } while (0)

static uint64_t mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

static void on_signal(int sig)
{
    (void)sig;
    g_quit = 1;
}

/* simavr logger: everything to stderr. A firmware gone astray can execute an
 * invalid opcode per cycle; those are counted (shown with -v), not printed. */
static void sim_logger(avr_t *avr, const int level, const char *format, va_list ap)
{
    if (strstr(format, "Invalid Opcode")) {
        g_invalid_opcodes++;
        return;
    }
    if (avr && level > avr->log)
        return;
    if (!avr && level > LOG_ERROR)
        return;
    vfprintf(stderr, format, ap);
}

/* ---- UART bridge ------------------------------------------------------- */

static int avr_rx_enabled(void)
{
    return (g_avr->data[REG_UCSR0B] >> BIT_RXEN0) & 1;
}

static void push_input(void)
{
    if (g_in_push)
        return;
    g_in_push = 1;
    while (g_flow_ok && g_rx_len && avr_rx_enabled()) {
        uint8_t b = g_rx[g_rx_head];
        g_rx_head = (g_rx_head + 1) % RXBUF_SIZE;
        g_rx_len--;
        avr_raise_irq(g_irq_input, b); /* may call uart_xoff() re-entrantly */
    }
    g_in_push = 0;
}

static void uart_output(avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    (void)param;
    if (!g_client_present) {
        g_tx_dropped++;
        return;
    }
    if (g_tx_len < TXBUF_SIZE)
        g_tx[g_tx_len++] = (uint8_t)value;
    else
        g_tx_dropped++;
}

static void uart_xon(avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    (void)param;
    if (!value)
        return;
    g_flow_ok = 1;
    push_input();
}

static void uart_xoff(avr_irq_t *irq, uint32_t value, void *param)
{
    (void)irq;
    (void)param;
    if (value)
        g_flow_ok = 0;
}

/* ---- board ------------------------------------------------------------- */

static void no_sleep(avr_t *avr, avr_cycle_count_t how_long)
{
    /* The main loop paces simulated time to the wall clock (and keeps
     * serving the pty meanwhile), so the core never sleeps by itself. */
    (void)avr;
    (void)how_long;
}

/* Is a client holding the slave open? With no slave open, the master reports
 * POLLHUP (and read() fails with EIO). */
static int probe_client(void)
{
    struct pollfd p = {.fd = g_master, .events = POLLIN};
    if (poll(&p, 1, 0) < 0)
        return g_client_present;
    return !(p.revents & POLLHUP);
}

/* What the master wrote stays in the slave's input queue until somebody reads
 * it, across closes of the slave too, and no flush on the master reaches it.
 * A USB bridge drops what a closed port would have received, so the queue is
 * emptied from the slave side: when the last client goes away (else the next
 * one reads the old bytes the moment it opens, before we see its IN_OPEN) and
 * on the reset at an open (for what was written in between). Our own open is
 * made unwatched, so it is not taken for a client's (a client's IN_OPEN that
 * came meanwhile is lost: the caller asks probe_client()). */
static void flush_client_input(void)
{
    if (g_wd >= 0)
        inotify_rm_watch(g_ifd, g_wd);
    int fd = open(g_slave_name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (tcflush(fd, TCIFLUSH) < 0)
            logmsg("flushing %s: %s", g_slave_name, strerror(errno));
        close(fd);
    } else {
        logmsg("cannot open %s to flush it: %s", g_slave_name, strerror(errno));
    }
    if (g_ifd >= 0) {
        g_wd = inotify_add_watch(g_ifd, g_slave_name, IN_OPEN | IN_CLOSE);
        if (g_wd < 0)
            logmsg("inotify on %s: %s", g_slave_name, strerror(errno));
    }
}

static void board_reset(const char *why)
{
    avr_reset(g_avr);
    /* External reset: set EXTRF (the other flags are left as they are). */
    if (g_avr->reset_flags.extrf.reg)
        avr_regbit_set(g_avr, g_avr->reset_flags.extrf);
    else
        g_avr->data[REG_MCUSR] |= 1u << BIT_EXTRF;
    /* The UART starts disabled; wait for its XON once the firmware enables
     * the receiver. Bytes meant for the program before the reset are gone. */
    g_flow_ok = 0;
    g_rx_head = g_rx_len = 0;
    g_tx_len = 0;
    if (g_master >= 0)
        flush_client_input();
    VLOG("board reset (%s)", why);
}

static int load_hex(const char *path, uint32_t min_addr, const char *what)
{
    ihex_chunk_p chunks = NULL;
    int n = read_ihex_chunks(path, &chunks);
    if (n <= 0) {
        logmsg("cannot read %s hex file '%s'", what, path);
        return -1;
    }
    uint32_t flash_size = g_avr->flashend + 1;
    uint32_t total = 0;
    for (int i = 0; i < n; i++) {
        uint64_t end = (uint64_t)chunks[i].baseaddr + chunks[i].size;
        if (chunks[i].baseaddr < min_addr || end > flash_size) {
            logmsg("%s '%s': data at 0x%04x..0x%04llx lies outside 0x%04x..0x%04x",
                   what,
                   path,
                   chunks[i].baseaddr,
                   (unsigned long long)end - 1,
                   min_addr,
                   flash_size - 1);
            free_ihex_chunks(chunks);
            free(chunks);
            return -1;
        }
    }
    for (int i = 0; i < n; i++) {
        memcpy(g_avr->flash + chunks[i].baseaddr, chunks[i].data, chunks[i].size);
        total += chunks[i].size;
    }
    VLOG("loaded %s '%s': %u bytes in %d chunk(s)", what, path, total, n);
    free_ihex_chunks(chunks); /* frees the data only */
    free(chunks);
    return 0;
}

/* ---- pty --------------------------------------------------------------- */

static void set_client_present(int present)
{
    if (g_client_present && !present) {
        VLOG("port closed by last client");
        g_client_present = 0;
        flush_client_input();
        if (probe_client()) { /* opened again while we flushed */
            g_client_present = 1;
            board_reset("port opened");
        }
        return;
    }
    g_client_present = present;
}

static void read_master(void)
{
    while (g_rx_len < RXBUF_SIZE) {
        size_t tail = (g_rx_head + g_rx_len) % RXBUF_SIZE;
        size_t room = RXBUF_SIZE - g_rx_len;
        if (tail + room > RXBUF_SIZE)
            room = RXBUF_SIZE - tail;
        ssize_t r = read(g_master, g_rx + tail, room);
        if (r > 0) {
            g_rx_len += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        /* EIO (or EOF): nobody has the slave open. Retry on a later poll. */
        set_client_present(0);
        return;
    }
}

static void write_master(void)
{
    if (!g_tx_len)
        return;
    if (!g_client_present) {
        g_tx_dropped += g_tx_len;
        g_tx_len = 0;
        return;
    }
    size_t off = 0;
    while (off < g_tx_len) {
        ssize_t w = write(g_master, g_tx + off, g_tx_len - off);
        if (w > 0) {
            off += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; /* client not reading; keep the rest for later */
        /* EIO: client went away (and a new one may get a fresh board) */
        g_tx_dropped += g_tx_len - off;
        g_tx_len = 0;
        set_client_present(0);
        return;
    }
    memmove(g_tx, g_tx + off, g_tx_len - off);
    g_tx_len -= off;
}

static void handle_inotify(int ifd)
{
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t r = read(ifd, buf, sizeof buf);
        if (r <= 0)
            return;
        for (char *p = buf; p < buf + r;) {
            struct inotify_event *ev = (struct inotify_event *)p;
            if (ev->mask & IN_OPEN) {
                g_client_present = 1;
                board_reset("port opened");
            }
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))
                set_client_present(probe_client());
            if (ev->mask & IN_Q_OVERFLOW) {
                /* lost events: be safe and assume someone opened the port */
                g_client_present = probe_client();
                board_reset("inotify overflow");
            }
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
}

/* ---- main -------------------------------------------------------------- */

/* Best effort: unprivileged runs keep the priority they were given. */
static void raise_priority(void)
{
    errno = 0;
    int now = getpriority(PRIO_PROCESS, 0);
    if (errno || now <= BOARD_NICE)
        return;
    if (setpriority(PRIO_PROCESS, 0, BOARD_NICE) == 0)
        VLOG("CPU priority raised to nice %d", BOARD_NICE);
    else
        VLOG("keeping nice %d (%s)", now, strerror(errno));
}

static void usage(FILE *f, const char *argv0)
{
    fprintf(f,
            "usage: %s [options]\n"
            "Simulated Arduino Uno (ATmega328P, 16 MHz, optiboot) on a pseudo-terminal.\n"
            "Prints the pty path as the first line on stdout; runs until SIGTERM/SIGINT.\n"
            "  -b, --bootloader FILE  bootloader hex, loaded at 0x7E00 (default: %s)\n"
            "  -f, --flash FILE       also preload this application hex at address 0\n"
            "  -l, --link PATH        create a symlink PATH to the pty (removed on exit)\n"
            "  -v, --verbose          log board events on stderr (twice: simavr warnings)\n"
            "      --no-parent-watch  keep running when the parent process dies (by default\n"
            "                         unosim then exits, so crashed tests leave no strays)\n"
            "  -h, --help             this text\n",
            argv0,
            UNOSIM_DEFAULT_BOOTLOADER[0] ? UNOSIM_DEFAULT_BOOTLOADER : "(none compiled in)");
}

int main(int argc, char **argv)
{
    const char *bootloader = UNOSIM_DEFAULT_BOOTLOADER;
    const char *app = NULL;
    const char *link_path = NULL;
    int parent_watch = 1;

    static const struct option opts[] = {
            {"bootloader", required_argument, NULL, 'b'},
            {"flash", required_argument, NULL, 'f'},
            {"link", required_argument, NULL, 'l'},
            {"verbose", no_argument, NULL, 'v'},
            {"help", no_argument, NULL, 'h'},
            {"no-parent-watch", no_argument, NULL, 'P'},
            {NULL, 0, NULL, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "b:f:l:vh", opts, NULL)) != -1) {
        switch (c) {
        case 'b':
            bootloader = optarg;
            break;
        case 'f':
            app = optarg;
            break;
        case 'l':
            link_path = optarg;
            break;
        case 'v':
            g_verbose++;
            break;
        case 'h':
            usage(stdout, argv[0]);
            return 0;
        case 'P':
            parent_watch = 0;
            break;
        default:
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (optind != argc) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (!bootloader || !bootloader[0]) {
        logmsg("no bootloader given (--bootloader FILE)");
        return 2;
    }

    signal(SIGPIPE, SIG_IGN);
    sigset_t block, orig;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &orig);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    if (parent_watch) {
        /* SIGTERM (handled like any other) when the parent goes away */
        pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }

    raise_priority();
    avr_global_logger_set(sim_logger);
    g_avr = avr_make_mcu_by_name("atmega328p");
    if (!g_avr) {
        logmsg("simavr does not know atmega328p");
        return 1;
    }
    avr_init(g_avr);
    g_avr->log = g_verbose > 1 ? LOG_WARNING : LOG_ERROR;
    g_avr->frequency = (uint32_t)F_CPU_HZ;
    g_avr->sleep = no_sleep;

    if (load_hex(bootloader, BOOT_START, "bootloader") < 0)
        return 1;
    if (app && load_hex(app, 0, "application") < 0)
        return 1;
    g_avr->reset_pc = BOOT_START;
    g_avr->codeend = g_avr->flashend;

    /* No console printing, no usleep() while the firmware polls the UART. */
    uint32_t flags = 0;
    if (avr_ioctl(g_avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags) == 0) {
        flags &= ~(uint32_t)(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
        avr_ioctl(g_avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    } else {
        logmsg("cannot get UART0 flags");
        return 1;
    }
    g_irq_input = avr_io_getirq(g_avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_t *out = avr_io_getirq(g_avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT);
    avr_irq_t *xon = avr_io_getirq(g_avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON);
    avr_irq_t *xoff = avr_io_getirq(g_avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF);
    if (!g_irq_input || !out || !xon || !xoff) {
        logmsg("cannot get UART0 IRQs");
        return 1;
    }
    avr_irq_register_notify(out, uart_output, NULL);
    avr_irq_register_notify(xon, uart_xon, NULL);
    avr_irq_register_notify(xoff, uart_xoff, NULL);

    /* The pty. The master stays open for the simulator's whole life; our own
     * slave fd is closed so that clients' opens and closes are all we see. */
    int slave = -1;
    const char *slave_name = g_slave_name;
    if (openpty(&g_master, &slave, g_slave_name, NULL, NULL) < 0) {
        logmsg("openpty: %s", strerror(errno));
        return 1;
    }
    struct termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(slave, TCSANOW, &tio);
    }
    fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
    fcntl(g_master, F_SETFD, FD_CLOEXEC);

    int ifd = g_ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0 || (g_wd = inotify_add_watch(ifd, slave_name, IN_OPEN | IN_CLOSE)) < 0) {
        logmsg("inotify on %s: %s", slave_name, strerror(errno));
        return 1;
    }
    close(slave);
    g_client_present = 0;

    if (link_path) {
        unlink(link_path);
        if (symlink(slave_name, link_path) < 0) {
            logmsg("symlink %s -> %s: %s", link_path, slave_name, strerror(errno));
            return 1;
        }
    }

    board_reset("power on");
    /* Power-on rather than external reset: optiboot goes to the sketch. */
    g_avr->data[REG_MCUSR] = 0;
    if (g_avr->reset_flags.porf.reg)
        avr_regbit_set(g_avr, g_avr->reset_flags.porf);

    printf("%s\n", slave_name);
    fflush(stdout);
    VLOG("ATmega328P @ 16 MHz on %s%s%s",
         slave_name,
         link_path ? " via " : "",
         link_path ? link_path : "");

    uint64_t wall_base = mono_ns();
    uint64_t sim_cycles = 0; /* simulated cycles since start, across resets */
    uint64_t last_report = wall_base;
    unsigned long reported_invalid = 0;

    while (!g_quit) {
        /* 1. Once the wall clock has caught up, run the core for one slice. */
        uint64_t now = mono_ns();
        uint64_t wall_cycles = (now - wall_base) * (F_CPU_HZ / 1000000ULL) / 1000ULL;
        if (wall_cycles > sim_cycles + MAX_LAG_CYCLES) {
            /* host too slow: slip instead of racing to catch up */
            wall_base += (wall_cycles - sim_cycles - MAX_LAG_CYCLES) * 1000ULL
                         / (F_CPU_HZ / 1000000ULL);
            wall_cycles = sim_cycles + MAX_LAG_CYCLES;
        }
        if (sim_cycles <= wall_cycles) {
            /* Run one slice ahead of the wall clock, then wait for it. Behind
             * it (the host kept us off the CPU), catch up one slice at a time
             * all the same: the port's opens, the client's bytes and the
             * board's answers are served between slices, as a board on its
             * own CPU would have served them all along. */
            uint64_t goal = wall_cycles + SLICE_CYCLES;
            if (goal > sim_cycles + SLICE_CYCLES)
                goal = sim_cycles + SLICE_CYCLES;
            push_input();
            uint64_t t_run = mono_ns();
            while (sim_cycles < goal) {
                int st = g_avr->state;
                if (st != cpu_Running && st != cpu_Sleeping) {
                    /* stopped (e.g. sleeping with interrupts off): the board
                     * hangs until the next reset; time passes anyway */
                    sim_cycles = goal;
                    break;
                }
                avr_cycle_count_t before = g_avr->cycle;
                avr_run(g_avr);
                avr_cycle_count_t after = g_avr->cycle;
                /* a watchdog reset restarts the cycle counter */
                sim_cycles += (after >= before) ? (after - before) : after;
            }
            if (g_avr->state == cpu_Done || g_avr->state == cpu_Crashed) {
                static int last_state_logged;
                if (last_state_logged != g_avr->state)
                    VLOG("core stopped (state %d); waiting for a reset", g_avr->state);
                last_state_logged = g_avr->state;
            }
            g_run_ns += mono_ns() - t_run;
            write_master();
        }

        /* 2. Wait for I/O until the wall clock catches up with the core. */
        now = mono_ns();
        uint64_t sim_ns = sim_cycles * 1000ULL / (F_CPU_HZ / 1000000ULL);
        uint64_t wall_ns = now - wall_base;
        struct timespec timeout = {0, 0};
        if (sim_ns > wall_ns) {
            uint64_t d = sim_ns - wall_ns;
            timeout.tv_sec = (time_t)(d / 1000000000ULL);
            timeout.tv_nsec = (long)(d % 1000000000ULL);
        }
        struct pollfd pfd[2];
        int nfds = 0;
        pfd[nfds++] = (struct pollfd){.fd = ifd, .events = POLLIN};
        int mi = -1;
        if (g_client_present) {
            short ev = 0;
            if (g_rx_len < RXBUF_SIZE)
                ev |= POLLIN;
            if (g_tx_len)
                ev |= POLLOUT;
            mi = nfds;
            pfd[nfds++] = (struct pollfd){.fd = g_master, .events = ev};
        }
        int pr = ppoll(pfd, (nfds_t)nfds, &timeout, &orig);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            logmsg("ppoll: %s", strerror(errno));
            break;
        }
        if (pfd[0].revents & POLLIN)
            handle_inotify(ifd);
        if (mi >= 0 && g_client_present) {
            if (pfd[mi].revents & POLLIN)
                read_master();
            if (pfd[mi].revents & POLLOUT)
                write_master();
            if ((pfd[mi].revents & POLLHUP) && !(pfd[mi].revents & POLLIN)) {
                /* HUP with nothing left to read: nobody has the slave open */
                set_client_present(probe_client());
            }
        }

        if (g_verbose && now - last_report > 5000000000ULL) {
            VLOG("simulating took %.1f %% of wall time",
                 100.0 * (double)g_run_ns / (double)(now - last_report));
            g_run_ns = 0;
            if (g_invalid_opcodes != reported_invalid)
                VLOG("%lu invalid opcodes executed so far", g_invalid_opcodes);
            reported_invalid = g_invalid_opcodes;
            last_report = now;
        }
    }

    VLOG("terminating (%lu output bytes dropped while no client was connected)", g_tx_dropped);
    if (link_path)
        unlink(link_path);
    close(ifd);
    close(g_master);
    avr_terminate(g_avr);
    return 0;
}

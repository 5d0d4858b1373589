#pragma once

#include <QString>

// One cause told apart: a stable code a page may match ("cause") and the
// words for the user that say what is wrong and what to do ("detail").
struct Finding
{
    // The port and the machine.
    static constexpr const char *PortMissing = "port-missing";
    static constexpr const char *PortVanished = "port-vanished";
    static constexpr const char *PortHeld = "port-held";
    static constexpr const char *PortHeldByMonitor = "port-held-by-monitor";
    static constexpr const char *PermissionGroup = "permission-group";
    static constexpr const char *PermissionRelogin = "permission-relogin";
    static constexpr const char *PermissionUaccess = "permission-uaccess";
    static constexpr const char *ModemManager = "modemmanager";
    static constexpr const char *Brltty = "brltty";
    // The Uno and its bootloader.
    static constexpr const char *WrongBoard = "wrong-board";
    static constexpr const char *SketchBusy = "sketch-busy";
    static constexpr const char *NoBootloader = "no-bootloader";
    static constexpr const char *ChipMismatch = "chip-mismatch";
    static constexpr const char *AvrdudeMissing = "avrdude-missing";
    static constexpr const char *AvrdudeTimeout = "avrdude-timeout";
    static constexpr const char *AvrdudeFailed = "avrdude-failed";
    static constexpr const char *Cancelled = "cancelled";
    // The micro:bit and its drive.
    static constexpr const char *MicrobitMissing = "microbit-missing";
    static constexpr const char *MicrobitMaintenance = "microbit-maintenance";
    static constexpr const char *MicrobitEjected = "microbit-ejected";
    static constexpr const char *MicrobitReadOnly = "microbit-read-only";
    static constexpr const char *MicrobitFull = "microbit-full";
    static constexpr const char *MicrobitRejected = "microbit-image-rejected";
    static constexpr const char *MicrobitCopyFailed = "microbit-copy-failed";
    // A link, FIFO or device where the copy writes, or a drive folder that
    // is a link or not the mount's own.
    static constexpr const char *MicrobitUnsafe = "microbit-drive-unsafe";
    // Several micro:bits at once, and this port's drive cannot be told.
    static constexpr const char *MicrobitUnmatched = "microbit-drive-unmatched";
    // Several micro:bits at once: this one is a V1 and the image a V2's, or so.
    static constexpr const char *MicrobitOtherVariant = "microbit-other-variant";
    // Listing the drives or reading the board's DETAILS.TXT did not return.
    static constexpr const char *MicrobitUnresponsive = "microbit-drive-unresponsive";
    static constexpr const char *ImageMissing = "image-missing";

    QString cause;
    QString detail;

    Finding() = default;
    Finding(const char *code, QString text)
        : cause(QLatin1String(code))
        , detail(std::move(text))
    {}

    bool isEmpty() const { return cause.isEmpty(); }
    bool is(const char *code) const { return cause == QLatin1String(code); }
    // "cause: detail", for the log.
    QString logText() const;
};

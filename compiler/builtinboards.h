#pragma once

#include "boardrecipe.h"

#include <QMap>
#include <QString>

class ArduinoFolders;

// The boards the compile server knows without a recipe of the user's, all
// compiled by Debian's arduino-builder with the libraries in the Arduino
// folders:
// - "arduinouno": Debian's arduino-core-avr and gcc-avr;
// - "microbit" (V1, nRF51822) and "microbit-v2" (nRF52833): the Arduino nRF5
//   boards core (vendor folder sandeepmistry, architecture nRF5) found in
//   the hardware folders, with Debian's gcc-arm-none-eabi.
// A board whose core or compiler is missing is still listed, with what to
// install in its `unavailable`.
class BuiltInBoards
{
public:
    static QMap<QString, BoardRecipe> recipes(const ArduinoFolders &folders);

    // `boards` with those whose cold compile takes longest first (a cold
    // nRF5 core takes seconds, one file at a time; the Uno's about one).
    static QStringList slowestFirst(QStringList boards);

    // The request field that picks a board's variant ("v2" for the
    // micro:bit V2), and the recipe it names: "BOARD-VARIANT" when there is
    // one, else the board's own. An unknown or malformed variant falls back
    // to the board.
    static QString variantField() { return QStringLiteral("board-variant"); }
    static QString recipeName(const QString &board,
                              const QString &variant,
                              const QMap<QString, BoardRecipe> &recipes);
};

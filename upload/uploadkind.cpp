#include "uploadkind.h"

UploadKind::Board UploadKind::boardOf(const QString &name)
{
    // Compared case-sensitively, as pages have always written them.
    if (name == QLatin1String("Uno"))
        return Board::Uno;
    if (name == QLatin1String("Microbit"))
        return Board::Microbit;
    return Board::Other;
}

#pragma once

#include <QByteArray>

// Base64 from pages, decoded exactly as QByteArray::fromBase64 does with its
// default options (characters outside the alphabet, '=' included, are
// skipped, and so are the bits of a last incomplete byte), but through a
// table and four characters at a time: Qt 5 tests every character against
// each range in turn, and a page that writes fast spends most of the
// agent's time there.
namespace Base64 {

QByteArray decode(const QByteArray &text);

} // namespace Base64

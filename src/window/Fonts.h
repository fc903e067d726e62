#pragma once

// Fonts of the window's components. The window is laid out for Arial's metrics: where
// Arial is missing, a face with the same metrics keeps rows and columns as drawn, and
// only then the desktop's own face is taken.

#include <QFont>
#include <QStringList>

namespace velk::window {

// The faces the lists and buttons try, in order, before the desktop's default.
QStringList ListFontFamilies();

// The first of families that is installed, else the desktop's default face; 11 px high.
QFont PickFont(const QStringList& families, bool bold, bool italic);

}  // namespace velk::window

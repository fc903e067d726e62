/*
 * Picks the window's fonts by checking a list of wanted families against the installed ones.
 */
#include "window/Fonts.h"

#include <QFontDatabase>

namespace velk::window {

QStringList ListFontFamilies() { return {QStringLiteral("Arial"), QStringLiteral("Liberation Sans")}; }

QFont PickFont(const QStringList& families, bool bold, bool italic) {
    const QStringList installed = QFontDatabase::families();
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    for (const QString& family : families) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            font = QFont(family);
            break;
        }
    }
    font.setStyleHint(QFont::SansSerif);
    // Size and style are set after the search, because taking a family replaces the whole font and
    // would lose them.
    font.setPixelSize(11);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

}  // namespace velk::window

#pragma once

// The window's pictures, drawn in code so the program carries no image files.

#include <QIcon>
#include <QPixmap>

namespace velk::window {

QPixmap CloseServerPicture();   // 16x16: a red power sign
QPixmap CloseSocketPicture();   // 16x16: a plug pulled from its socket
QPixmap ShowRequestsPicture();  // 16x16: a page of lines
QIcon ApplicationIcon();        // the window's own icon, several sizes

}  // namespace velk::window

// The window's fonts. Its layout was drawn for MS Sans Serif at 96 dots per
// inch; sizes are pixel heights, so the layout holds whatever the screen's
// resolution says.
#pragma once

#include <QFont>
#include <QString>

class QWidget;

// Makes the classic MS Sans Serif face available (from Wine's fonts, when
// present) and names substitutes for the faces the machine lacks. Idempotent.
void RegisterFormFonts();

// The font for family at a pixel height (positive, the em height), with the
// substitute when the face has no such size or weight. On Windows, MS Sans
// Serif is drawn with Microsoft Sans Serif, else Tahoma, at the same sizes.
QFont FormFont(const QString& family, int pixelSize, bool bold);

// Applies the dynamic property fontHeight (negative: pixel em height, as the
// form stores it) of root and of every widget below it, keeping each one's
// family and weight.
void ApplyFormFonts(QWidget* root);

/*
 * Declares the drawing functions that the symbol table points to, all with the signature of Glyph
 * so that a row can hold any of them. They receive nothing but the canvas, which brings the
 * colour, the scale and the stroke boost with it. A new symbol needs a row in the table, and a new
 * shape also a declaration here and a definition.
 */
#pragma once

#include "OrvelDesign/SymbolImages/GlyphCanvas.hpp"

// The glyph of each symbol family, drawn on a GlyphCanvas. Badges are added
// by the symbol table, not here.
namespace orvel::orvel_design::glyphs {

// Circles, arrows and clocks.
void circle(GlyphCanvas& canvas);
void circleDashed(GlyphCanvas& canvas);
void circleDotted(GlyphCanvas& canvas);
void circleFill(GlyphCanvas& canvas);
void ellipsis(GlyphCanvas& canvas);
void checkmarkCircle(GlyphCanvas& canvas);
void checkmarkCircleFill(GlyphCanvas& canvas);
void infoCircle(GlyphCanvas& canvas);
void arrowDownCircle(GlyphCanvas& canvas);
void arrowUpCircle(GlyphCanvas& canvas);
void arrowUturnBackwardCircle(GlyphCanvas& canvas);
void hourglassCircle(GlyphCanvas& canvas);
void pauseCircle(GlyphCanvas& canvas);
void boltHorizontalCircle(GlyphCanvas& canvas);
void arrowClockwise(GlyphCanvas& canvas);
void arrowTriangleCirclepath(GlyphCanvas& canvas);
void exclamationmarkArrowTriangleCirclepath(GlyphCanvas& canvas);
// Also the base of "clock.badge.checkmark", whose badge clears a circle of radius 7.2 round (18,
// 18); detail in that corner is lost there.
void clock(GlyphCanvas& canvas);
void clockArrowCirclepath(GlyphCanvas& canvas);
// Serves the plain symbol and two badged ones.
void personCropCircle(GlyphCanvas& canvas);
void chevronLeft(GlyphCanvas& canvas);
void chevronRight(GlyphCanvas& canvas);
void locationFill(GlyphCanvas& canvas);

// Warnings, shields and seals.
void exclamationmarkTriangle(GlyphCanvas& canvas);
void exclamationmarkTriangleFill(GlyphCanvas& canvas);
void exclamationmarkBubble(GlyphCanvas& canvas);
void shield(GlyphCanvas& canvas);
void checkmarkShield(GlyphCanvas& canvas);
void exclamationmarkShield(GlyphCanvas& canvas);
void shieldLefthalfFilled(GlyphCanvas& canvas);
void checkmarkSeal(GlyphCanvas& canvas);
void checkmarkSealFill(GlyphCanvas& canvas);
void questionmarkDiamond(GlyphCanvas& canvas);
void lockShield(GlyphCanvas& canvas);

// Things: folders, drives, documents, people, locks, keys, tools.
void folder(GlyphCanvas& canvas);
void questionmarkFolder(GlyphCanvas& canvas);
// Drawn plain and under three different badges, so a change here shows in four symbols.
void externaldrive(GlyphCanvas& canvas);
void externaldriveFill(GlyphCanvas& canvas);
void externaldriveConnectedToLineBelow(GlyphCanvas& canvas);
// Its table row is "doc.badge.clock", so there the lower right corner goes to the badge.
void doc(GlyphCanvas& canvas);
void docText(GlyphCanvas& canvas);
void questionmarkTextPage(GlyphCanvas& canvas);
void laptopcomputerAndArrowDown(GlyphCanvas& canvas);
void personFill(GlyphCanvas& canvas);
void person2(GlyphCanvas& canvas);
void person2Fill(GlyphCanvas& canvas);
// Also the base of "lock.badge.plus".
void lockFill(GlyphCanvas& canvas);
void lockOpen(GlyphCanvas& canvas);
void key(GlyphCanvas& canvas);
void keyFill(GlyphCanvas& canvas);
void keySlash(GlyphCanvas& canvas);
void eye(GlyphCanvas& canvas);
void eyeSlash(GlyphCanvas& canvas);
void trayAndArrowUp(GlyphCanvas& canvas);
void squareAndArrowDownOnSquare(GlyphCanvas& canvas);
void magnifyingglass(GlyphCanvas& canvas);
void sliderHorizontal3(GlyphCanvas& canvas);
void gearshape(GlyphCanvas& canvas);
void wandAndStars(GlyphCanvas& canvas);
void sparkles(GlyphCanvas& canvas);
void handDraw(GlyphCanvas& canvas);

}  // namespace orvel::orvel_design::glyphs

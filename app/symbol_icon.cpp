/*
 * Turns a symbol name into a picture: a fixed table pairs each name with a drawing function,
 * symbolPixmap scales the painter so that 24-unit coordinates fill the requested size, and
 * symbolIcon repeats this for six sizes. The drawing functions set pen and brush through strokeOf
 * and fillOf before they draw, because the painter carries both over from one shape to the next.
 * Some drawings put white details on top of the given colour, so their shapes must be painted in
 * the order written.
 */
#include "app/symbol_icon.h"

#include <array>
#include <cmath>
#include <functional>
#include <utility>

#include <QPainter>
#include <QPainterPath>

namespace qs {

namespace {

// Every drawing works in a 24 × 24 box.
constexpr qreal box = 24.0;

// Clears the brush too, so a closed shape drawn next stays an outline. The width is in box units
// and grows with the picture: 1.8 comes out 3.6 pixels wide at size 48.
void strokeOf(QPainter& p, const QColor& color, qreal width) {
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
}

// Drops the pen, so the shape covers its own geometry and no outline widens it.
void fillOf(QPainter& p, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
}

// The rectangles overlap from x 8 to 16 and y 10 to 13. When filled, the second swallows the first
// one's corner there; otherwise both outlines cross and stay visible.
void twoRectangles(QPainter& p, const QColor& c, bool filled) {
  strokeOf(p, c, 1.8);
  p.drawRoundedRect(QRectF(3, 3, 13, 10), 2, 2);
  if (filled) {
    fillOf(p, c);
    p.drawRoundedRect(QRectF(8, 10, 13, 10), 2, 2);
  } else {
    strokeOf(p, c, 1.8);
    p.drawRoundedRect(QRectF(8, 10, 13, 10), 2, 2);
  }
}

void angledRectangles(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.8);
  p.save();
  p.translate(12, 12);
  // Qt's y axis points down, so a negative angle turns counter-clockwise; the translation before
  // it makes the centre of the box the pivot.
  p.rotate(-12);
  p.drawRoundedRect(QRectF(-9, -8, 12, 9), 2, 2);
  p.drawRoundedRect(QRectF(-3, -1, 12, 9), 2, 2);
  p.restore();
}

// Symmetrical about x = 12, from x 4 to 20 and y 2 to 22. It carries no pen or brush, so callers
// fill it, stroke it or shrink it through the painter's transform.
QPainterPath shieldPath() {
  QPainterPath path;
  path.moveTo(12, 2);
  path.lineTo(20, 5);
  path.lineTo(20, 11);
  path.cubicTo(20, 16, 16.5, 19.5, 12, 22);
  path.cubicTo(7.5, 19.5, 4, 16, 4, 11);
  path.lineTo(4, 5);
  path.closeSubpath();
  return path;
}

void padlock(QPainter& p, const QColor& body, const QColor& shackle, QRectF area) {
  const qreal w = area.width();
  const qreal h = area.height();
  strokeOf(p, shackle, w * 0.12);
  // Qt counts arc angles in sixteenths of a degree from three o'clock, so this is the upper half
  // of the ellipse. Its ends lie halfway down h * 0.7, which is why both legs start at h * 0.35.
  p.drawArc(QRectF(area.left() + w * 0.22, area.top(), w * 0.56, h * 0.7), 0, 180 * 16);
  p.drawLine(QPointF(area.left() + w * 0.22, area.top() + h * 0.35), QPointF(area.left() + w * 0.22, area.top() + h * 0.5));
  p.drawLine(QPointF(area.left() + w * 0.78, area.top() + h * 0.35), QPointF(area.left() + w * 0.78, area.top() + h * 0.5));
  fillOf(p, body);
  // The body starts above the ends of the legs, so no gap shows between them: in lockFill's area
  // the legs run from y 9 to 12 and the body from y 11 to 22.
  p.drawRoundedRect(QRectF(area.left(), area.top() + h * 0.45, w, h * 0.55), w * 0.1, w * 0.1);
}

void lockFill(QPainter& p, const QColor& c) { padlock(p, c, c, QRectF(5, 2, 14, 20)); }

// The shield goes first, as its fill would hide the white padlock. The padlock's area is centred
// on the shield's axis: 8.5 + 7 / 2 = 12.
void lockShieldFill(QPainter& p, const QColor& c) {
  fillOf(p, c);
  p.drawPath(shieldPath());
  padlock(p, Qt::white, Qt::white, QRectF(8.5, 6, 7, 10));
}

// The dot's centre lies 3 below the end of the stroke, which leaves a gap past the round cap. In
// the triangle the stroke runs from y 9 to 14.5 and the dot sits at 17.5.
void exclamationMark(QPainter& p, const QColor& c, QPointF top, qreal length) {
  strokeOf(p, c, 2.0);
  p.drawLine(top, top + QPointF(0, length));
  fillOf(p, c);
  p.drawEllipse(top + QPointF(0, length + 3), 1.2, 1.2);
}

void exclamationTriangle(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.8);
  QPainterPath path;
  path.moveTo(12, 3);
  path.lineTo(22, 20.5);
  path.lineTo(2, 20.5);
  path.closeSubpath();
  p.drawPath(path);
  exclamationMark(p, c, QPointF(12, 9), 5.5);
}

void exclamationShield(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.8);
  p.drawPath(shieldPath());
  exclamationMark(p, c, QPointF(12, 7), 6);
}

void eyeSlashFill(QPainter& p, const QColor& c) {
  fillOf(p, c);
  QPainterPath eye;
  eye.moveTo(2, 12);
  eye.quadTo(12, 2, 22, 12);
  eye.quadTo(12, 22, 2, 12);
  p.drawPath(eye);
  fillOf(p, Qt::white);
  p.drawEllipse(QPointF(12, 12), 3, 3);
  // The wide white line goes under the coloured one and leaves a white margin of (3.2 - 1.6) / 2 =
  // 0.8 on each side; without it the slash would merge with the filled eye.
  strokeOf(p, Qt::white, 3.2);
  p.drawLine(QPointF(4, 3), QPointF(20, 21));
  strokeOf(p, c, 1.6);
  p.drawLine(QPointF(4, 3), QPointF(20, 21));
}

void circleMark(QPainter& p, const QColor& c, bool check) {
  fillOf(p, c);
  p.drawEllipse(QRectF(2, 2, 20, 20));
  strokeOf(p, Qt::white, 2.2);
  if (check) {
    // The temporary array lives until the end of the full expression, so the pointer is valid
    // during the call; the count beside it must match the array's size.
    p.drawPolyline(std::array{QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}.data(), 3);
  } else {
    p.drawLine(QPointF(8, 8), QPointF(16, 16));
    p.drawLine(QPointF(16, 8), QPointF(8, 16));
  }
}

void phoneWithArrow(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.6);
  p.drawRoundedRect(QRectF(3, 2, 9, 20), 2, 2);
  p.drawLine(QPointF(6.5, 19), QPointF(8.5, 19));
  p.drawLine(QPointF(14, 12), QPointF(22, 12));
  p.drawPolyline(std::array{QPointF(19, 9), QPointF(22, 12), QPointF(19, 15)}.data(), 3);
}

void personShieldCheck(QPainter& p, const QColor& c) {
  fillOf(p, c);
  p.drawEllipse(QPointF(8, 7), 4, 4);
  QPainterPath body;
  body.moveTo(1, 21);
  body.cubicTo(1, 14, 15, 14, 15, 21);
  body.closeSubpath();
  p.drawPath(body);
  p.save();
  p.translate(12, 9);
  // Brings the shield to x 14 to 22 and y 10.1 to 21.1 of the box. The pen shrinks as well, so the
  // tick's width of 3 ends up at about 1.5.
  p.scale(0.5, 0.55);
  fillOf(p, c);
  p.drawPath(shieldPath());
  strokeOf(p, Qt::white, 3);
  p.drawPolyline(std::array{QPointF(8, 12), QPointF(11, 15), QPointF(16, 8)}.data(), 3);
  p.restore();
}

void globe(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.5);
  p.drawEllipse(QRectF(3, 3, 18, 18));
  p.drawEllipse(QRectF(8, 3, 8, 18));
  p.drawLine(QPointF(3, 12), QPointF(21, 12));
  p.drawLine(QPointF(12, 3), QPointF(12, 21));
}

void wifi(QPainter& p, const QColor& c) {
  strokeOf(p, c, 2.0);
  for (int ring = 0; ring < 3; ++ring) {
    // The radii are 4, 9 and 14 around the dot at (12, 19). Each arc covers 45° to 135°, the
    // quarter that faces up, and the outermost peaks at y 5.
    const qreal r = 4.0 + ring * 5.0;
    p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
  fillOf(p, c);
  p.drawEllipse(QPointF(12, 19), 1.6, 1.6);
}

void arrowDownDoc(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.6);
  QPainterPath page;
  page.moveTo(5, 2);
  page.lineTo(14, 2);
  page.lineTo(19, 7);
  page.lineTo(19, 22);
  page.lineTo(5, 22);
  page.closeSubpath();
  p.drawPath(page);
  // The fold: these two edges close the slanted cut from (14, 2) to (19, 7) into a triangle.
  p.drawPolyline(std::array{QPointF(14, 2), QPointF(14, 7), QPointF(19, 7)}.data(), 3);
  p.drawLine(QPointF(12, 9), QPointF(12, 18));
  p.drawPolyline(std::array{QPointF(8.5, 14.5), QPointF(12, 18), QPointF(15.5, 14.5)}.data(), 3);
}

void checkmarkSeal(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.6);
  // A twelve-pointed rosette: corners alternate between two radii.
  QPainterPath seal;
  for (int corner = 0; corner < 24; ++corner) {
    // Corners are 15° apart. Corner 0 starts the path at (22, 12); corner 6, at 90°, lands on (12,
    // 22), below the centre because y grows downwards.
    const qreal angle = corner * 3.14159265358979 / 12.0;
    const qreal radius = corner % 2 == 0 ? 10.0 : 8.2;
    const QPointF point(12 + radius * std::cos(angle), 12 + radius * std::sin(angle));
    if (corner == 0) {
      seal.moveTo(point);
    } else {
      seal.lineTo(point);
    }
  }
  seal.closeSubpath();
  p.drawPath(seal);
  p.drawPolyline(std::array{QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}.data(), 3);
}

void phone(QPainter& p, const QColor& c, bool waves) {
  strokeOf(p, c, 1.6);
  p.drawRoundedRect(QRectF(8.5, 3, 7, 18), 2, 2);
  p.drawLine(QPointF(11, 18), QPointF(13, 18));
  if (!waves) return;
  for (int side : {-1, 1}) {
    for (int ring = 0; ring < 2; ++ring) {
      const qreal r = 2.5 + ring * 2.5;
      // Side -1 centres its arcs on x 7 and side 1 on x 17, with radii 2.5 and 5, so the outer
      // ones reach x 2 and 22. The start angles of 135° and -45° make each quarter bulge away from
      // the phone.
      const QRectF arc(12 + side * 5 - r, 12 - r, 2 * r, 2 * r);
      p.drawArc(arc, side < 0 ? 135 * 16 : -45 * 16, 90 * 16);
    }
  }
}

void lockShield(QPainter& p, const QColor& c) {
  strokeOf(p, c, 1.6);
  p.drawPath(shieldPath());
  padlock(p, c, c, QRectF(8.5, 6, 7, 10));
}

// Down runs the shaft from y 7 to 17 with the wings at 17 - 4 = 13; up mirrors this, with the tip
// at 7 and the wings at 11.
void circleArrow(QPainter& p, const QColor& c, bool down) {
  strokeOf(p, c, 1.6);
  p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  const qreal tip = down ? 17 : 7;
  const qreal tail = down ? 7 : 17;
  const qreal wing = down ? -4 : 4;
  p.drawLine(QPointF(12, tail), QPointF(12, tip));
  p.drawPolyline(std::array{QPointF(8, tip + wing), QPointF(12, tip), QPointF(16, tip + wing)}.data(), 3);
}

using Drawing = std::function<void(QPainter&, const QColor&)>;

// The size in the type must grow with each new entry. One too many entries fails to compile, but a
// size too large leaves an entry with an empty name and an empty function, which a lookup of ""
// would find and symbolPixmap would call.
const std::array<std::pair<std::string_view, Drawing>, 21>& drawings() {
  static const std::array<std::pair<std::string_view, Drawing>, 21> table{{
      {"rectangle.on.rectangle", [](QPainter& p, const QColor& c) { twoRectangles(p, c, false); }},
      {"rectangle.on.rectangle.fill", [](QPainter& p, const QColor& c) { twoRectangles(p, c, true); }},
      {"rectangle.on.rectangle.angled", angledRectangles},
      {"lock.fill", lockFill},
      {"lock.shield.fill", lockShieldFill},
      {"exclamationmark.triangle", exclamationTriangle},
      {"exclamationmark.shield", exclamationShield},
      {"eye.slash.fill", eyeSlashFill},
      {"checkmark.circle.fill", [](QPainter& p, const QColor& c) { circleMark(p, c, true); }},
      {"xmark.circle.fill", [](QPainter& p, const QColor& c) { circleMark(p, c, false); }},
      {"iphone.and.arrow.forward", phoneWithArrow},
      {"person.badge.shield.checkmark", personShieldCheck},
      {"globe", globe},
      {"wifi", wifi},
      {"arrow.down.doc", arrowDownDoc},
      {"checkmark.seal", checkmarkSeal},
      {"iphone", [](QPainter& p, const QColor& c) { phone(p, c, false); }},
      {"iphone.radiowaves.left.and.right", [](QPainter& p, const QColor& c) { phone(p, c, true); }},
      {"lock.shield", lockShield},
      {"arrow.down.circle", [](QPainter& p, const QColor& c) { circleArrow(p, c, true); }},
      {"arrow.up.circle", [](QPainter& p, const QColor& c) { circleArrow(p, c, false); }},
  }};
  return table;
}

// The pointer leads into the static table, so it stays valid after the return; null means the name
// has no drawing.
const Drawing* drawingOf(std::string_view name) {
  for (const auto& [known, drawing] : drawings()) {
    if (known == name) return &drawing;
  }
  return nullptr;
}

}  // namespace

bool isKnownSymbol(std::string_view name) { return drawingOf(name) != nullptr; }

QPixmap symbolPixmap(std::string_view name, const QColor& color, int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap has undefined contents, so it is cleared before the unknown-name return as well
  // as before painting.
  pixmap.fill(Qt::transparent);
  const auto* drawing = drawingOf(name);
  if (!drawing) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the box onto the picture: size 48 gives a factor of 2, so the centre (12, 12) lands on
  // pixel (24, 24).
  painter.scale(size / box, size / box);
  (*drawing)(painter, color);
  return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbolPixmap(name, color, size));
  return icon;
}

}  // namespace qs

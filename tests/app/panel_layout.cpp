#include "tests/app/panel_layout.h"

#include <QtTest/QtTest>

#include "app/host_panel.h"

namespace qs::test {

QString heightUnlikeReopened(HostPanel& panel) {
  // Whatever the panel's own layout still does with the height it has.
  QCoreApplication::processEvents();
  const int shown = panel.height();
  panel.hide();
  panel.show();
  if (!QTest::qWaitForWindowExposed(&panel)) return "the panel did not open again";
  QCoreApplication::processEvents();
  if (panel.height() == shown) return {};
  return QString("%1 tall, %2 when opened again").arg(shown).arg(panel.height());
}

}  // namespace qs::test

#pragma once
// What the panel's tests check of its layout as the person sees it.

#include <QString>

namespace qs {
class HostPanel;
}

namespace qs::test {

// The panel's height against the one it takes when it is closed and opened again (which lays out
// every section afresh): a panel that followed what it shows has the same. Empty when so, else the
// two heights.
QString heightUnlikeReopened(HostPanel& panel);

}  // namespace qs::test
